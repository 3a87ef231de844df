#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

// Standard Base64 with padding.
std::string base64(std::string_view data);

} // namespace tarvex::platform
