// The server's HTTP face over real loopback connections: authentication, the cross-origin
// policy, the standard refusals and malformed input.
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <thread>

namespace tarvex::test {
namespace {

// The default header set for with_auth. The /session handler refuses a body sent without this
// content type with 415, so tests aimed at a later stage have to send it.
const Headers json_type = {{"content-type", "application/json"}};

// The set is taken by value, so appending the secret changes a copy and json_type stays as it is
// for the next call. with_auth() sends content type and secret; with_auth({}) sends the secret
// alone, which is enough for routes that read no body.
Headers with_auth(Headers h = json_type) {
    h.emplace_back("authorization", test_secret);
    return h;
}

// gtest builds a new fixture object for each TEST_F, so every test here starts its own server and
// nothing carries over between tests. Within one test all cases share that server, so a case that
// broke it would show up in the cases after it.
class ServerHttp : public ::testing::Test {
  protected:
    TestServer server;
};

// The status tells how far a request got. A 401 with an empty body comes from authentication,
// while 400 with "Invalid connection id" can only come from the handler, since "nobody" is a
// client id no one registered.
TEST_F(ServerHttp, AuthorizationHeaderMustBeExactlyTheSecret) {
    struct Case {
        const char* name;
        std::string authorization; // empty: header absent
        unsigned status;
    };
    // The prefix case needs a secret longer than 31 characters. With a shorter one substr would
    // return the whole secret and the case would turn into the exact match.
    const Case cases[] = {
        {"exact", test_secret, 400}, // reaches the handler: unknown client id
        {"absent", "", 401},
        {"scheme word", "Bearer " + test_secret, 401},
        {"more after a space", test_secret + " x", 401},
        {"other case", "aBCDEFGHIJKLMNOPQRSTUVWXYZ012345", 401},
        {"prefix only", test_secret.substr(0, 31), 401},
        {"byte 0x80", test_secret + "\x80", 401},
    };
    for (const auto& c : cases) {
        Headers h = json_type;
        // An empty string leaves the header out altogether, which is a different request from one
        // with an empty authorization value.
        if (!c.authorization.empty())
            h.emplace_back("authorization", c.authorization);
        auto r = http_request(server.port(), "POST", "/session", h, R"({"clientId":"nobody"})");
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.status == 401 ? "" : "Invalid connection id") << c.name;
    }
}

// Statuses again name the layer that answered: 401 is authentication, 404 and 405 are routing, and
// the 400 about the Connection header is the WebSocket handshake. A request that gets 400 or 405
// without the secret has therefore passed the header check.
TEST_F(ServerHttp, FallbacksAndPassThroughsRunBehindAuthentication) {
    struct Case {
        const char* name;
        std::string method, target;
        Headers headers;
        unsigned status;
        std::string body;
    };
    // Carries no secret on purpose. Where the check applies the answer is 401; where it is skipped
    // the handshake goes on and complains about the Connection header instead.
    const Headers upgrade = {{"upgrade", "WebSocket"}};
    // The upgrade exemption depends on the path: /ws and /ws/session/abc pass, but an empty last
    // segment or a second one (a/b) falls back to 401. The plain OPTIONS case has no
    // access-control-request-method, so it is not a preflight and is routed like any other method.
    const Case cases[] = {
        {"unknown path without secret", "GET", "/nowhere", {}, 401, ""},
        {"unknown path with secret", "GET", "/nowhere", with_auth({}), 404, ""},
        {"POST to /ws with secret", "POST", "/ws", with_auth({}), 405, ""},
        {"plain OPTIONS without secret", "OPTIONS", "/session", {}, 405, ""},
        {"upgrade header on /session", "POST", "/session", upgrade, 401, ""},
        {"upgrade on /ws skips the header check", "GET", "/ws", upgrade, 400,
         "Connection header did not include 'upgrade'"},
        {"upgrade on a session socket path", "GET", "/ws/session/abc", upgrade, 400,
         "Connection header did not include 'upgrade'"},
        {"upgrade with an empty session segment", "GET", "/ws/session/", upgrade, 401, ""},
        {"upgrade on a deeper path", "GET", "/ws/session/a/b", upgrade, 401, ""},
    };
    for (const auto& c : cases) {
        auto r = http_request(server.port(), c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(ServerHttp, PreflightsAreAnsweredBeforeAuthentication) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    // Origins are compared as exact strings. Upper case or a trailing slash is enough to make an
    // otherwise listed origin a foreign one.
    const Case cases[] = {{dashboard_origin, true},
                          {"http://localhost:3000", true},
                          {"https://evil.example", false},
                          {"HTTPS://APP.TARVEX.DEV", false},
                          {dashboard_origin + "/", false}};
    for (const auto& c : cases) {
        // None of these requests carries the secret, since browsers send preflights without
        // credentials. The private network header is included so that its missing answer below is
        // tested against a request that really asks.
        auto r = http_request(server.port(), "OPTIONS", "/session",
                              {{"origin", c.origin},
                               {"access-control-request-method", "POST"},
                               {"access-control-request-headers", "authorization"},
                               {"access-control-request-private-network", "true"}});
        // A refused origin still gets 200 and the method and header lists. The refusal consists
        // only of the missing access-control-allow-origin, which makes the browser block the real
        // request.
        EXPECT_EQ(r.status, 200u) << c.origin;
        EXPECT_EQ(r.body, "") << c.origin;
        EXPECT_EQ(r.has_header("access-control-allow-origin"), c.allowed) << c.origin;
        if (c.allowed) {
            EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
        }
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS") << c.origin;
        EXPECT_EQ(r.header("access-control-allow-headers"), "*") << c.origin;
        EXPECT_FALSE(r.has_header("access-control-allow-credentials")) << c.origin;
        EXPECT_FALSE(r.has_header("access-control-max-age")) << c.origin;
        EXPECT_FALSE(r.has_header("access-control-allow-private-network")) << c.origin;
    }
    // Any path: the policy answers before routing.
    auto r = http_request(server.port(), "OPTIONS", "/nowhere",
                          {{"origin", dashboard_origin}, {"access-control-request-method", "GET"}});
    EXPECT_EQ(r.status, 200u);
}

// Refusals need these headers as well: without access-control-allow-origin a browser hides the
// response from the page's script, which would see a network error instead of the 401.
TEST_F(ServerHttp, EveryAnswerCarriesTheCrossOriginHeaders) {
    for (const auto& target : {"/session", "/nowhere"}) {
        auto r = http_request(server.port(), "POST", target, {{"origin", dashboard_origin}});
        EXPECT_EQ(r.status, 401u) << target;
        EXPECT_EQ(r.header("access-control-allow-origin"), dashboard_origin) << target;
        EXPECT_EQ(r.header("access-control-expose-headers"), "access-control-allow-private-network")
            << target;
    }
    auto foreign =
        http_request(server.port(), "GET", "/nowhere", {{"origin", "https://x.example"}});
    EXPECT_EQ(foreign.status, 401u);
    EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
}

// The checks run in stages, each with its own status: content type (415), JSON syntax (400), then
// shape (422). The handler's own refusal is also 400, so only the text separates it from a syntax
// error.
TEST_F(ServerHttp, JsonBodyRefusalsUseTheStandardTexts) {
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        unsigned status;
        std::string body_prefix;
    };
    const std::string parse = "Failed to parse the request body as JSON";
    const std::string shape = "Failed to deserialize the JSON body into the target type";
    // A repeated clientId counts as a shape error rather than letting the last value win. Unknown
    // members are skipped, so that case gets as far as the handler.
    const Case cases[] = {
        {"no content type", with_auth({}), R"({"clientId":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text content type", with_auth({{"content-type", "text/plain"}}), R"({"clientId":"x"})",
         415, "Expected request with `Content-Type: application/json`"},
        {"broken JSON", with_auth(), R"({"clientId":)", 400, parse},
        {"trailing bytes", with_auth(), R"({"clientId":"x"} x)", 400, parse},
        {"number id", with_auth(), R"({"clientId":5})", 422, shape},
        {"missing id", with_auth(), R"({"client":"x"})", 422, shape},
        {"repeated id", with_auth(), R"({"clientId":"a","clientId":"b"})", 422, shape},
        {"not an object", with_auth(), R"(["x"])", 422, shape},
        {"extra members are ignored", with_auth(), R"({"clientId":"x","more":[1,{}]})", 400,
         "Invalid connection id"},
    };
    for (const auto& c : cases) {
        auto r = http_request(server.port(), "POST", "/session", c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only the start is compared, so the server may add details after the standard text. A
        // body shorter than the prefix still fails.
        EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix)
            << c.name << ": " << r.body;
    }
}

TEST_F(ServerHttp, BodiesOverTwoMebibytesAreRefusedWith413) {
    const std::size_t limit = 2 * 1024 * 1024;
    // Exactly at the limit is read and handled.
    std::string at_limit = R"({"clientId":")";
    // The 2 leaves room for the closing quote and brace. The opening part is 13 bytes, so the
    // filler is 2097152 - 13 - 2 = 2097137 bytes.
    at_limit += std::string(limit - at_limit.size() - 2, 'a') + "\"}";
    ASSERT_EQ(at_limit.size(), limit);
    auto ok = http_request(server.port(), "POST", "/session", with_auth(), at_limit);
    EXPECT_EQ(ok.status, 400u);
    EXPECT_EQ(ok.body, "Invalid connection id");

    // A trailing space keeps the JSON valid, so the refusal can only be due to the one byte over
    // the limit.
    auto big = http_request(server.port(), "POST", "/session", with_auth(), at_limit + " ");
    EXPECT_EQ(big.status, 413u);
    // The rest of a refused body may be unread, and on a reused connection those bytes would be
    // taken for the next request.
    EXPECT_EQ(big.header("connection"), "close");

    // Authentication still comes first.
    auto anonymous = http_request(server.port(), "POST", "/session", json_type, at_limit + " ");
    EXPECT_EQ(anonymous.status, 401u);

    // A chunked body is cut off once it passes the limit.
    std::string chunked =
        "POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + test_secret +
        "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
    // 1 MiB is 0x100000, which is why the chunk size lines below read 100000: chunk sizes are
    // written in hexadecimal.
    const std::string chunk(1024 * 1024, ' ');
    // Two chunks reach the limit exactly and the third passes it. With no content-length the
    // server can find this out only by counting as it reads.
    for (int i = 0; i < 3; ++i)
        chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = raw_exchange(server.port(), chunked);
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 413") << raw.substr(0, 80);
}

// A page on localhost gets every cookie of localhost sent along, whatever the port.
TEST_F(ServerHttp, HeadersUpTo256KibAreReadAndLargerOnesGet431) {
    const std::size_t limit = 256 * 1024;
    const std::string start = "POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + test_secret +
                              "\r\ncontent-type: application/json\r\n";
    const std::string body = R"({"clientId":"x"})";
    // connection: close makes the server end the connection after its answer, so raw_exchange need
    // not wait for its own time limit.
    const std::string end =
        "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    // Builds a head of exactly head_size bytes, from the request line through the blank line, by
    // padding one cookie. The 2 is the line break after the cookie. head_size must exceed the
    // fixed parts, or the unsigned subtraction wraps round.
    auto with_cookie = [&](std::size_t head_size) {
        const std::string name = "cookie: a=";
        const std::size_t fill = head_size - start.size() - end.size() - name.size() - 2;
        return start + name + std::string(fill, 'c') + "\r\n" + end;
    };
    ASSERT_EQ(with_cookie(limit).size(), limit);

    // The body comes on top of the 262144 bytes, so this also shows that the limit counts the head
    // alone.
    auto at_limit = raw_exchange(server.port(), with_cookie(limit) + body);
    EXPECT_EQ(at_limit.substr(0, 12), "HTTP/1.1 400") << at_limit.substr(0, 80);
    EXPECT_NE(at_limit.find("Invalid connection id"), std::string::npos) << at_limit.substr(0, 200);

    for (std::size_t size : {limit + 1, 4 * limit}) {
        auto over = raw_exchange(server.port(), with_cookie(size) + body);
        EXPECT_EQ(over.substr(0, 12), "HTTP/1.1 431") << size << ": " << over.substr(0, 80);
        // Searching from the blank line on pins the text to the very start of the body.
        EXPECT_NE(over.find("\r\n\r\nRequest header fields larger than 262144 bytes"),
                  std::string::npos)
            << size << ": " << over;
    }
    auto after = http_request(server.port(), "GET", "/nowhere", with_auth({}));
    EXPECT_EQ(after.status, 404u);

    // A main socket whose upgrade carries many cookies opens.
    auto ws = WsClient::connect(server.port(), "/ws", {test_secret}, nullptr,
                                {{"cookie", "session=" + std::string(60 * 1024, 's')}});
    ASSERT_TRUE(ws);
    auto opened = ws->next();
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->data.find("\"key\":\"opened\""), std::string::npos);
}

// Whether the server closes the connection within `limit`; what it sent before is dropped.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    // A fixed end point, so data that keeps arriving cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This must come before poll, which takes a negative timeout as waiting without end.
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted call goes back to the top, where the remaining time decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char scratch[4096];
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0)
            return true;
    }
}

// Makes a single send and treats a partial one as failure instead of retrying. MSG_NOSIGNAL turns
// writing to a closed connection into an error return; otherwise SIGPIPE would end the whole test
// process.
bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Only a head that has not arrived, and a keep-alive connection waiting for its next one,
// have a deadline: a connection holding half a head would otherwise keep a descriptor for
// ever, and enough of them lock every page out.
TEST(ServerDeadlines, OnlyAHeadThatHasNotArrivedOrAnIdleConnectionIsCutOff) {
    platform::http::ServeOptions options;
    // Short enough that the 2500 ms pauses below clearly outlast it.
    options.head_timeout = std::chrono::milliseconds(1000);
    TestServer server("tarvex", options);
    using namespace std::chrono_literals;

    int half = connect_to(server.port());
    ASSERT_TRUE(send_all(half, "GET /nowhere HTTP/1.1\r\nhost: x\r\nauthor"));
    EXPECT_TRUE(closed_within(half, 20s)) << "a half head";
    ::close(half);

    int idle = connect_to(server.port());
    // A complete HTTP/1.1 request without connection: close leaves the connection open after the
    // answer. closed_within discards that answer and waits for the idle cut-off.
    ASSERT_TRUE(send_all(idle, "GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_TRUE(closed_within(idle, 20s)) << "an idle keep-alive connection";
    ::close(idle);

    // A head that has arrived is not cut off, however slowly its body follows.
    const std::string body = R"({"clientId":"x"})";
    int slow = connect_to(server.port());
    ASSERT_TRUE(
        send_all(slow, "POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + test_secret +
                           "\r\ncontent-type: application/json\r\ncontent-length: " +
                           std::to_string(body.size()) + "\r\n\r\n{"));
    // The head is complete but only the first of 16 body bytes has been sent. The pause is two and
    // a half times head_timeout, so a deadline that also covered the body would strike here.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(send_all(slow, body.substr(1)));
    std::string reply;
    char c;
    // Stops at the expected text, because the connection is kept alive and reading to its end
    // would mean waiting for the idle cut-off.
    while (reply.find("Invalid connection id") == std::string::npos && ::recv(slow, &c, 1, 0) == 1)
        reply += c;
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
    ::close(slow);

    // An open socket that is quiet for longer stays open both ways.
    auto ws = WsClient::connect(server.port(), "/ws", {test_secret});
    ASSERT_TRUE(ws);
    auto opened = ws->next();
    ASSERT_TRUE(opened);
    std::this_thread::sleep_for(2500ms);
    const std::string id = nlohmann::json::parse(opened->data)["data"]["clientId"];
    {
        // The connection map belongs to the running server, so it is reached through on_runtime
        // rather than straight from the test thread. at() throws if the id from the opened message
        // is not registered.
        tarvex::test::on_runtime([&] {
            server.state().main_connections->map("test").at(id).tx.push(
                server::WsMessage::text("still here"));
        });
    }
    auto e = ws->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "still here");
    // The push tested server to client; this tests the other direction. The exit code is set some
    // time after the message is sent, hence the polling.
    ASSERT_TRUE(ws->send_text(R"({"key":"terminate"})"));
    EXPECT_TRUE(eventually([&] { return server.exit_code() == 0; }));
}

// Runs with the default options and brackets the deadline: still open after 5 s, closed at most 60
// s after that. The wide upper bound leaves room for slow machines, and the test takes as long as
// the real deadline.
TEST(ServerDeadlines, AHalfHeadIsDroppedAfterThirtySeconds) {
    using namespace std::chrono_literals;
    TestServer server;
    int half = connect_to(server.port());
    ASSERT_TRUE(send_all(half, "GET /nowhere HTTP/1.1\r\nhost: x\r\n"));
    EXPECT_FALSE(closed_within(half, 5s));
    EXPECT_TRUE(closed_within(half, 60s));
    ::close(half);
}

TEST_F(ServerHttp, MalformedRequestsAreRefusedAndServingGoesOn) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected_start; // empty: the server just closes
    };
    // In "b\x01c" the escape takes in every hex digit that follows, so the byte sent is 0x1C, a
    // control byte. High bytes, by contrast, get through the parser and are refused by
    // authentication with 401. The mid-body case sends 11 of its 100 announced bytes.
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
        {"control byte in a header", "GET / HTTP/1.1\r\nx-a: b\x01c\r\n\r\n", "HTTP/1.1 400"},
        {"header without colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", "HTTP/1.1 400"},
        {"high bytes in authorization",
         "GET /nowhere HTTP/1.1\r\nauthorization: \xff\xfe\r\nconnection: close\r\n\r\n",
         "HTTP/1.1 401"},
        {"vanishes mid-header", "GET /nowhere HTTP/1.1\r\nhost: x", ""},
        {"vanishes mid-body",
         "POST /session HTTP/1.1\r\ncontent-length: 100\r\ncontent-type: application/json\r\n"
         "authorization: " +
             test_secret + "\r\n\r\n{\"clientId\"",
         ""},
    };
    for (const auto& c : cases) {
        // Half the cases are cut short by closing; the exchange ends when the server closes
        // or the client gives up.
        auto reply = raw_exchange(server.port(), c.bytes, std::chrono::milliseconds(2000));
        EXPECT_EQ(reply.substr(0, c.expected_start.size()), c.expected_start) << c.name;
        // With an empty expected_start the comparison above is between two empty strings and
        // passes whatever came back, so silence needs its own check.
        if (c.expected_start.empty()) {
            EXPECT_EQ(reply, "") << c.name;
        }
        // A fresh request after each case shows that the bad input harmed only its own connection.
        auto after = http_request(server.port(), "GET", "/nowhere", with_auth({}));
        EXPECT_EQ(after.status, 404u) << "after " << c.name;
    }
}

TEST_F(ServerHttp, ExpectContinueIsAnsweredBeforeTheBody) {
    std::string body = R"({"clientId":"x"})";
    std::string request = "POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + test_secret +
                          "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n"
                          "connection: close\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto reply = raw_exchange(server.port(), request);
    // The interim answer with its blank line is exactly 25 characters, so it has to be the first
    // thing sent, even though the body follows the head without waiting for it.
    EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << reply;
    EXPECT_NE(reply.find("HTTP/1.1 400 Bad Request"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Invalid connection id"), std::string::npos) << reply;
}

// Both requests are handed over together. The first carries the secret and gets 404, the second
// does not and gets 401, so authentication holds for a request and not for the connection. The
// second also asks for the close that ends the exchange.
TEST_F(ServerHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string two = "GET /a HTTP/1.1\r\nhost: x\r\nauthorization: " + test_secret +
                      "\r\n\r\nGET /b HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    auto reply = raw_exchange(server.port(), two);
    auto second = reply.find("HTTP/1.1 401");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404");
    EXPECT_NE(second, std::string::npos) << reply;
}

} // namespace
} // namespace tarvex::test
