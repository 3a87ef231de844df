// Standard Base64 encoding, also straight onto the end of a text.

#include "platform/base64.hpp"

namespace tarvex::platform {

void append_base64(std::string& out, std::string_view data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    // Sized once and written through a pointer: appending a character at a time checked the
    // capacity for every one, and this encodes every byte a terminal sends to a page.
    out.resize(start + base64_size(data.size()));
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t whole = data.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3) {
        const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
        o += 4;
    }
    if (const std::size_t rest = data.size() - whole; rest > 0) {
        const unsigned v = in[whole] << 16 | (rest == 2 ? in[whole + 1] << 8 : 0u);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::string base64(std::string_view data) {
    std::string out;
    append_base64(out, data);
    return out;
}

} // namespace tarvex::platform
