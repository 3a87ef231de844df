#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::platform {

// Standard Base64 with padding.
std::string base64(std::string_view data);
// The length of the text for `bytes` bytes.
constexpr std::size_t base64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}
// The same, written onto the end of `out`: terminal output is encoded straight into the
// text that carries it.
void append_base64(std::string& out, std::string_view data);

} // namespace tarvex::platform
