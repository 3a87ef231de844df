/*
 * Checks how a request header is read as text: the name is matched without regard to case, the
 * first match decides, and the result is empty when the header is absent or its value holds a byte
 * outside printable ASCII and tab. A value is returned whole or not at all; bad bytes are not
 * stripped out. Absent, empty and unreadable headers therefore look the same to a caller.
 */
#include "server/auth.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using tarvex::platform::http::Request;
using tarvex::server::header_text;

struct Case {
    // Shown in place of the value on failure, since the value may hold control bytes.
    const char* what;
    std::string value;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// Builds the 95 characters from space to `~`. The loop ends with c at 0x7f, which still fits a
// signed char.
std::string printable_ascii() {
    std::string s;
    for (char c = 0x20; c <= 0x7e; ++c)
        s.push_back(c);
    return s;
}

class HeaderText : public testing::TestWithParam<Case> {};

TEST_P(HeaderText, KeepsOnlyVisibleAsciiAndTab) {
    Request req;
    req.headers.push_back({"Authorization", GetParam().value});
    EXPECT_EQ(header_text(req, "authorization"), GetParam().expected);
}

// 0x1f and 0x7f lie just outside the accepted range on either side. The NUL case needs its length
// of 3, or the value would be a plain "a" and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderText,
    testing::Values(Case{"plain token", "Abc123xyz", "Abc123xyz"},
                    Case{"every byte from 0x20 to 0x7e", printable_ascii(), printable_ascii()},
                    Case{"tab and spaces kept as sent", "\t a b \t", "\t a b \t"},
                    Case{"present but empty", "", ""}, Case{"byte 0x80", "secret\x80", ""},
                    Case{"utf-8 letter", "caf\xc3\xa9", ""}, Case{"byte 0xff", "\xff", ""},
                    Case{"DEL", "a\x7f", ""}, Case{"unit separator 0x1f", "a\x1f", ""},
                    Case{"NUL", std::string("a\0b", 3), ""}, Case{"carriage return", "a\rb", ""},
                    Case{"line feed", "a\nb", ""}));

TEST(HeaderTextLookup, AbsentIsEmpty) {
    Request req;
    req.headers.push_back({"Other", "x"});
    EXPECT_EQ(header_text(req, "authorization"), "");
}

TEST(HeaderTextLookup, NameIgnoresCase) {
    Request req;
    req.headers.push_back({"sec-websocket-protocol", "abc"});
    EXPECT_EQ(header_text(req, "Sec-WebSocket-Protocol"), "abc");
}

TEST(HeaderTextLookup, OnlyTheFirstValueCounts) {
    Request req;
    req.headers.push_back({"Authorization", "first"});
    req.headers.push_back({"authorization", "second"});
    EXPECT_EQ(header_text(req, "authorization"), "first");

    // A later valid copy does not stand in for an unreadable first one.
    Request bad_first;
    bad_first.headers.push_back({"Authorization", "caf\xc3\xa9"});
    bad_first.headers.push_back({"Authorization", "second"});
    EXPECT_EQ(header_text(bad_first, "authorization"), "");
}

} // namespace
