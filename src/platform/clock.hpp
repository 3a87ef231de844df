#pragma once

#include <cstdint>
#include <string>

namespace tarvex::platform {

struct UtcTime {
    std::int64_t seconds = 0;      // since 1970-01-01T00:00:00 UTC
    std::uint32_t nanoseconds = 0; // 0 to 999,999,999
};

UtcTime utc_now();

// "2026-12-20T22:10:11.500+00:00" style: the fraction only when non-zero, in 3, 6 or 9
// digits (the fewest that hold it exactly), and the offset always "+00:00".
std::string rfc3339(UtcTime t);

} // namespace tarvex::platform
