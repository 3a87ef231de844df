#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

} // namespace tarvex::platform
