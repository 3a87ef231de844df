// UTF-8 checked, and decoded with what is not valid replaced.

#include "platform/utf8.hpp"

namespace tarvex::platform {

namespace {

struct Sequence {
    std::size_t length; // bytes taken: the whole sequence, or the invalid part to replace
    bool valid;
};

// The sequence at i. An invalid one covers its maximal subpart: the longest start of a
// well-formed sequence there, or one byte when none starts there, so each becomes one U+FFFD
// as Unicode recommends (and as browsers decode).
Sequence sequence_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return {1, true};
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0; // no overlong forms
        if (c == 0xed)
            hi = 0x9f; // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f; // nothing above U+10FFFF
    } else
        return {1, false};
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
            break;
    }
    return {k, k == len};
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto seq = sequence_at(text, i);
        if (!seq.valid)
            return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto seq = sequence_at(text, i);
        if (seq.valid)
            out.append(text.substr(i, seq.length));
        else
            out += "\xef\xbf\xbd";
        i += seq.length;
    }
    return out;
}

} // namespace tarvex::platform
