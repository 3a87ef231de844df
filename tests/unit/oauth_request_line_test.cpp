#include "shell/plugins/oauth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarvex::shell::parse_request_line;
using tarvex::shell::redirect_address;

TEST(OAuthRequestLine, ARedirectsLineGivesItsMethodAndTarget) {
    struct Case {
        std::string line, method, target;
    };
    const std::vector<Case> cases = {
        {"GET /callback?code=4%2F0Ab-x_y&state=s%20t HTTP/1.1", "GET",
         "/callback?code=4%2F0Ab-x_y&state=s%20t"},
        {"GET / HTTP/1.0", "GET", "/"},
        // Any 1.x version, and any token as the method: the listener answers those itself.
        {"GET /x HTTP/1.2", "GET", "/x"},
        {"POST /cb HTTP/1.1", "POST", "/cb"},
        {"M-SEARCH~ /a!$&'()*+,;=:@ HTTP/1.1", "M-SEARCH~", "/a!$&'()*+,;=:@"},
        // The target is the address's business, judged for a GET alone.
        {"GET http://evil.example/ HTTP/1.1", "GET", "http://evil.example/"},
        {"GET  HTTP/1.1", "GET", ""},
    };
    for (const auto& c : cases) {
        auto line = parse_request_line(c.line);
        ASSERT_TRUE(line) << c.line << ": " << line.error();
        EXPECT_EQ(line->method, c.method) << c.line;
        EXPECT_EQ(line->target, c.target) << c.line;
    }
}

TEST(OAuthRequestLine, EachFaultIsNamed) {
    struct Case {
        std::string line, error;
    };
    const std::vector<Case> cases = {
        {"", "malformed request line"},
        {"NONSENSE", "malformed request line"},
        {"GET /x", "malformed request line"},
        {"GET /a b HTTP/1.1", "malformed request line"},
        {"GET /x HTTP/1.1 ", "malformed request line"},
        {" /x HTTP/1.1", "malformed request method"},
        {"G(T /x HTTP/1.1", "malformed request method"},
        {"GÉT /x HTTP/1.1", "malformed request method"},
        {"GET /x HTTP/2.0", "unsupported protocol version"},
        {"GET /x HTTP/1.", "unsupported protocol version"},
        {"GET /x HTTP/1.x", "unsupported protocol version"},
        {"GET /x http/1.1", "unsupported protocol version"},
        {"GET /x HTTP/1.10", "unsupported protocol version"},
    };
    for (const auto& c : cases) {
        auto line = parse_request_line(c.line);
        ASSERT_FALSE(line) << c.line;
        EXPECT_EQ(line.error(), c.error) << c.line;
    }
}

TEST(OAuthRequestLine, ATargetIsAnAddressOnTheListenersPortOrTheReasonItIsNone) {
    EXPECT_EQ(*redirect_address(4711, "/callback?code=4%2F0A&state=s%20t"),
              "http://127.0.0.1:4711/callback?code=4%2F0A&state=s%20t");
    EXPECT_EQ(*redirect_address(1, "/"), "http://127.0.0.1:1/");
    for (std::string target :
         {"", "http://evil.example/", "*", "x/y", "/\x01x", "/\x7fx", "/caf\xc3\xa9"}) {
        auto url = redirect_address(4711, target);
        ASSERT_FALSE(url) << target;
        EXPECT_EQ(url.error(), "malformed request target") << target;
    }
}

} // namespace
