/*
 * Checks how utf8_lossy turns arbitrary bytes into valid UTF-8 and that is_valid_utf8 agrees with
 * it. One table pairs input bytes with the expected text, from well-formed sequences through
 * overlong forms, surrogates and truncated input, and a single loop puts each row through both
 * functions.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

// Replacement and code points spelled out, so each row reads as what a browser shows.
const std::string R = "\xef\xbf\xbd";

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
    struct Case {
        const char* name;
        std::string bytes, text;
    };
    // A cut sequence gives one replacement for the whole prefix that could still have become
    // valid: e2 82 gives one. A byte that cannot follow ends the prefix: after ed only 80 to 9f
    // may come, so ed a0 80 gives three. Literals are split before a letter such as A, which the
    // hex escape would otherwise absorb, and the NUL row passes its length because a plain literal
    // would stop at the NUL.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ASCII with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"every length", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a replacement character stays one", R, R},
        {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a lone continuation byte", "\x80", R},
        {"continuation bytes, each alone", "\xbf\x80\xbf", R + R + R},
        {"overlong two-byte lead C0", "\xc0\xaf", R + R},
        {"overlong two-byte lead C1", "\xc1\xbf", R + R},
        {"overlong three bytes", "\xe0\x80\xaf", R + R + R},
        {"overlong four bytes", "\xf0\x80\x80\x80", R + R + R + R},
        {"a surrogate", "\xed\xa0\x80", R + R + R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"lead F5", "\xf5\x80\x80\x80", R + R + R + R},
        {"five-byte form", "\xf8\x88\x80\x80\x80", R + R + R + R + R},
        {"FE and FF", "\xfe\xff", R + R},
        {"two-byte cut at the end", "ab\xc2", "ab" + R},
        {"three-byte cut at the end", "\xe2\x82", R},
        {"four-byte cut at the end", "\xf0\x9f\x98", R},
        {"three-byte cut before ASCII",
         "\xe2\x82"
         "A",
         R + "A"},
        {"four-byte cut before ASCII",
         "\xf1\x80\x80"
         "z",
         R + "z"},
        {"cut before another lead", "\xe1\x80\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"two cut sequences in a row", "\xe1\x80\xf1\x80\x80", R + R},
        {"a valid lead then a bad second byte", "\xe0\x9f\x80", R + R + R},
        {"Unicode's own example (table 3-8)",
         "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An input that already holds the replacement character comes back unchanged, so it counts
        // as valid below.
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        // Valid exactly when nothing was replaced.
        EXPECT_EQ(is_valid_utf8(c.bytes), utf8_lossy(c.bytes) == c.bytes);
    }
}

} // namespace
} // namespace tarvex::platform
