// Log lines that stay whole, and untrusted text made safe to put in one.

#include "platform/log.hpp"

#include <cstdio>

namespace tarvex::platform {

namespace {

// Writes whole lines to stdout or stderr and turns arbitrary text into one printable line. The
// stream's lock is held over the text, its line feed and the flush, so lines from several threads
// cannot mix. The writers do not escape anything: callers pass foreign text through escape_for_log
// first.
void write_line(std::FILE* f, std::string_view line) {
    flockfile(f);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
    funlockfile(f);
}

} // namespace

void out_line(std::string_view line) {
    write_line(stdout, line);
}
void err_line(std::string_view line) {
    write_line(stderr, line);
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10)
                    out += hex[c >> 4];
                out += hex[c & 0xf];
                out += '}';
            } else {
                // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace tarvex::platform
