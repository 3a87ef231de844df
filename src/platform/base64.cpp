#include "platform/base64.hpp"

namespace tarvex::platform {

void append_base64(std::string& out, std::string_view data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + (data.size() + 2) / 3 * 4);
    // Written through a pointer: terminal output is encoded on its way into the page.
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
        o += 4;
    }
    if (i < data.size()) {
        unsigned v = in[i] << 16 | (i + 1 < data.size() ? in[i + 1] << 8 : 0u);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::string base64(std::string_view data) {
    std::string out;
    append_base64(out, data);
    return out;
}

} // namespace tarvex::platform
