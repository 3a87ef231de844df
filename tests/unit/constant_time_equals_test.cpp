/*
 * Checks that the comparison gives the same answer as ordinary string equality, in both argument
 * orders, over a table of equal, unequal and differently sized strings.
 */
#include "server/auth.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using tarvex::server::constant_time_equals;

struct Case {
    std::string a;
    std::string b;
    bool equal;
};

void print_bytes(const std::string& s, std::ostream* os) {
    *os << '"';
    // Unsigned, so that byte 0xe1 counts as 225 and prints as \xe1. As a negative char it would
    // fail the range test and then index before the start of hex.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            *os << c;
        } else {
            const char* hex = "0123456789abcdef";
            *os << "\\x" << hex[c >> 4] << hex[c & 0xf];
        }
    }
    *os << '"';
}

void PrintTo(const Case& c, std::ostream* os) {
    print_bytes(c.a, os);
    *os << " vs ";
    print_bytes(c.b, os);
}

class ConstantTimeEquals : public testing::TestWithParam<Case> {};

TEST_P(ConstantTimeEquals, MatchesPlainEquality) {
    const auto& c = GetParam();
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
    // Swapped because a comparison guided by the length of one argument could be right in one
    // order only.
    EXPECT_EQ(constant_time_equals(c.b, c.a), c.equal);
}

// Strings with a NUL are built with an explicit length, since conversion from a plain literal
// would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ConstantTimeEquals,
    testing::Values(Case{"", "", true}, Case{"secret", "secret", true}, Case{"", "x", false},
                    Case{"secret", "secreT", false}, Case{"secret", "Secret", false},
                    Case{"secret", "secre", false}, Case{"secret", "secrets", false},
                    Case{"abc", "xyz", false},
                    // Bytes differing only in the high bit, or against NUL.
                    Case{"a", "\xe1", false}, Case{std::string("a\0", 2), "a", false},
                    Case{std::string("\0", 1), std::string("\0", 1), true},
                    Case{std::string(64, 'k'), std::string(64, 'k'), true},
                    Case{std::string(63, 'k') + "j", std::string(64, 'k'), false}));

} // namespace
