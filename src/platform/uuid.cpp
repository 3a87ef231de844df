// Random version-4 UUIDs.

#include "platform/uuid.hpp"

#include "platform/secure_random.hpp"

#include <array>
#include <cstdint>

namespace tarvex::platform {

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b;
    fill_random(b.data(), b.size());
    // The high four bits become 0100 (0xff gives 0x4f); below, the top two become 10 (0xff gives
    // 0xbf).
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

} // namespace tarvex::platform
