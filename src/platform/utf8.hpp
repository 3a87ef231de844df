#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

bool is_valid_utf8(std::string_view text);
// The text with each maximal invalid subpart replaced by one U+FFFD (Unicode's recommended
// practice, the WHATWG decoder's).
std::string utf8_lossy(std::string_view text);

} // namespace tarvex::platform
