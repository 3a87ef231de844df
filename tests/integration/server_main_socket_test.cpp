// The main socket over real loopback WebSockets.
#include "server/ws_handler.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <regex>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

class MainSocket : public ::testing::Test {
  protected:
    // The secret goes in as the sub-protocol, because a browser's WebSocket cannot set an
    // authorization header. The result is null if the upgrade is refused.
    std::unique_ptr<WsClient> open() {
        return WsClient::connect(server.port(), "/ws", {test_secret});
    }

    // Opens a main socket and returns it with its client id, from the opening message.
    std::pair<std::unique_ptr<WsClient>, std::string> open_client() {
        auto ws = open();
        // The ASSERT macros need a function returning void, so this helper records the failure and
        // returns a null socket. Callers have to check the socket before they use it or the id.
        EXPECT_TRUE(ws);
        if (!ws)
            return {};
        auto opened = ws->next();
        EXPECT_TRUE(opened);
        if (!opened)
            return {};
        auto id = nlohmann::json::parse(opened->data)["data"]["clientId"].get<std::string>();
        return {std::move(ws), id};
    }

    bool registered(const std::string& id) {
        return tarvex::test::on_runtime(
            [&] { return server.state().main_connections->map("test").count(id) > 0; });
    }

    TestServer server;
};

TEST_F(MainSocket, OpeningMessageComesFirstAfterFiftyMilliseconds) {
    auto ws = open();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->selected_protocol(), test_secret);
    auto opened = ws->next();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, WsEvent::Kind::Text);
    // The timer starts just before the 101 leaves the server, so allow a little slack; the
    // upper bound is generous for a loaded machine.
    EXPECT_GE(opened->at - ws->connected_at(), 40ms);
    EXPECT_LE(opened->at - ws->connected_at(), 1s);

    static const std::regex shape(
        R"re(\{"data":\{"clientId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",)re"
        R"re("startTimestamp":"2025-12-20T22:10:11\.500\+00:00"\},"key":"opened"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(opened->data, m, shape)) << opened->data;
    EXPECT_TRUE(registered(m[1]));
}

TEST_F(MainSocket, RegistrationIsLoggedWithTheClientId) {
    // Capturing starts before the connection is made. It is ended before the first assertion that
    // can leave the test, or the output of later tests would be swallowed.
    testing::internal::CaptureStdout();
    auto [ws, id] = open_client();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ws);
    EXPECT_NE(out.find("[ws] main connection registered: clientId=" + id + "\n"), std::string::npos)
        << out;
}

TEST_F(MainSocket, TwoClientsGetDistinctIdsAndStayRegisteredWhileOpen) {
    auto [a, id_a] = open_client();
    auto [b, id_b] = open_client();
    ASSERT_TRUE(a && b);
    EXPECT_NE(id_a, id_b);
    EXPECT_TRUE(registered(id_a));
    EXPECT_TRUE(registered(id_b));

    ASSERT_TRUE(a->close());
    // The server removes the entry on its own time after the close, so the test polls for it. The
    // other client must not be affected.
    EXPECT_TRUE(eventually([&] { return !registered(id_a); }));
    EXPECT_TRUE(registered(id_b));

    // Once gone, its id no longer creates sessions.
    auto r = http_request(server.port(), "POST", "/session",
                          {{"content-type", "application/json"}, {"authorization", test_secret}},
                          nlohmann::json{{"clientId", id_a}}.dump());
    // The secret and the JSON are both valid here, so the refusal can only come from looking up
    // the id.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Invalid connection id");
}

TEST_F(MainSocket, QueuedMessagesReachThePageInOrder) {
    auto message = [](int i) { return std::string("message ") + std::to_string(i); };
    auto [ws, id] = open_client();
    ASSERT_TRUE(ws);
    server::WsSender tx;
    {
        tarvex::test::on_runtime(
            [&] { tx = server.state().main_connections->map("test").at(id).tx; });
    }
    for (int i = 0; i < 100; ++i)
        tx.push(server::WsMessage::text(message(i)));
    tx.push(server::WsMessage::binary(std::string("\0\xff", 2)));
    for (int i = 0; i < 100; ++i) {
        auto e = ws->next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->data, message(i));
    }
    auto bin = ws->next();
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->kind, WsEvent::Kind::Binary);
    EXPECT_EQ(bin->data, std::string("\0\xff", 2));
}

TEST_F(MainSocket, TerminateAsTextExitsWithZeroAndNothingElseDoes) {
    auto [ws, id] = open_client();
    ASSERT_TRUE(ws);
    for (const char* ignored : {"not json", R"({"key":"other"})", R"({"key":["terminate"]})",
                                R"(["terminate"])", R"({"data":"terminate"})"})
        ASSERT_TRUE(ws->send_text(ignored));
    ASSERT_TRUE(ws->send_binary(R"({"key":"terminate"})"));
    // The socket is still served after all of these: a round trip through the queue shows it.
    {
        tarvex::test::on_runtime([&] {
            server.state().main_connections->map("test").at(id).tx.push(
                server::WsMessage::text("still here"));
        });
    }
    auto e = ws->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "still here");
    EXPECT_EQ(server.exit_code(), -1);

    ASSERT_TRUE(ws->send_text(R"({"key":"terminate","data":{}})"));
    EXPECT_TRUE(eventually([&] { return server.exit_code() == 0; }));
}

TEST(MainSocketTerminate, OnlyAWholeObjectWhoseKeyIsTheStringTerminateQuits) {
    // Nesting this deep would exhaust the stack of a parser that calls itself once per level.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string text;
        bool quits;
    };
    const Case cases[] = {
        {R"({"key":"terminate"})", true},
        {" \n{ \"data\" : {\"key\":1} , \"key\" : \"terminate\" }\t", true},
        {R"({"\u006bey":"termin\u0061te"})", true},
        {R"({"key":"other","key":"terminate"})", true},
        {R"({"key":"terminate","key":"other"})", false},
        {R"({"key":"terminate","data":)" + deep + "}", true},
        {R"({"key":"terminate","data":[1,{"key":null}]})", true},
        {R"({"key":"terminate"} {})", false},
        {R"({"key":"terminate"})" + std::string("x"), false},
        {R"({"key":"terminate","data":)" + std::string(100000, '[') + "}", false},
        {R"({"key":"terminate")", false},
        {R"({"key":"terminate","data":"\xff"})", false},
        {R"({"data":{"key":"terminate"}})", false},
        {R"([{"key":"terminate"}])", false},
        {R"({"key":["terminate"]})", false},
        {R"({"key":{"key":"terminate"}})", false},
        {R"({"key":"Terminate"})", false},
        {R"({"key":"terminate "})", false},
        {R"("terminate")", false},
        {"", false},
        {std::string(32 * 1024 * 1024, '['), false},
    };
    // The failure message is cut to 80 characters because some of the inputs run to megabytes.
    for (const auto& c : cases)
        EXPECT_EQ(server::is_terminate(c.text), c.quits) << c.text.substr(0, 80);
}

// A text is decided in one pass that keeps nothing of it; a tree of 32 Mi nested arrays
// would take gigabytes.
TEST_F(MainSocket, AHugeNestedTextIsDecidedWithoutBuildingIt) {
    auto [ws, id] = open_client();
    ASSERT_TRUE(ws);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    ASSERT_TRUE(ws->send_text(std::string(32 * 1024 * 1024, '[')));
    ASSERT_TRUE(ws->send_text(R"({"data":)" + std::string(8 * 1024 * 1024, '[') + "}"));
    {
        tarvex::test::on_runtime([&] {
            server.state().main_connections->map("test").at(id).tx.push(
                server::WsMessage::text("still here"));
        });
    }
    auto e = ws->next(60s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "still here");
    EXPECT_EQ(server.exit_code(), -1);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Both ends' copies of the 32 MiB message fit many times over.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 768 * 1024) << "kilobytes";

    const std::string deep = std::string(4 * 1024 * 1024, '[') + std::string(4 * 1024 * 1024, ']');
    ASSERT_TRUE(ws->send_text(R"({"data":)" + deep + R"(,"key":"terminate"})"));
    EXPECT_TRUE(eventually([&] { return server.exit_code() == 0; }, 60s));
}

TEST_F(MainSocket, UpgradeNeedsExactlyTheSecretAsItsOnlySubProtocol) {
    struct Case {
        const char* name;
        std::vector<std::string> protocols;
    };
    const Case cases[] = {
        {"none", {}},
        {"wrong", {"wrong"}},
        {"other case", {"aBCDEFGHIJKLMNOPQRSTUVWXYZ012345"}},
        {"secret second of two", {"chat", test_secret}},
        {"secret first of two", {test_secret, "chat"}},
    };
    for (const auto& c : cases) {
        HttpReply refusal;
        auto ws = WsClient::connect(server.port(), "/ws", c.protocols, &refusal);
        EXPECT_FALSE(ws) << c.name;
        EXPECT_EQ(refusal.status, 401u) << c.name;
        EXPECT_EQ(refusal.body, "Unauthorized") << c.name;
    }
    tarvex::test::on_runtime(
        [&] { EXPECT_TRUE(server.state().main_connections->map("test").empty()); });
}

TEST_F(MainSocket, InvalidUpgradesGetTheStandardRefusals) {
    struct Case {
        const char* name;
        Headers headers;
        unsigned status;
        std::string body;
    };
    // A complete handshake with the secret in place. Each case removes one header, so the answer
    // can be put down to that header and is never a 401.
    const Headers base = {{"connection", "Upgrade"},
                          {"upgrade", "websocket"},
                          {"sec-websocket-version", "13"},
                          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"sec-websocket-protocol", test_secret}};
    auto without = [&](const std::string& name) {
        Headers h;
        for (const auto& kv : base)
            if (kv.first != name)
                h.push_back(kv);
        return h;
    };
    const Case cases[] = {
        {"no connection upgrade", without("connection"), 400,
         "Connection header did not include 'upgrade'"},
        {"no version", without("sec-websocket-version"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no key", without("sec-websocket-key"), 400, "`Sec-WebSocket-Key` header missing"},
    };
    for (const auto& c : cases) {
        auto r = http_request(server.port(), "GET", "/ws", c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(MainSocket, APeerThatVanishesMidFrameIsUnregistered) {
    std::string upgrade = "GET /ws HTTP/1.1\r\nhost: localhost\r\nconnection: Upgrade\r\n"
                          "upgrade: websocket\r\nsec-websocket-version: 13\r\n"
                          "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "sec-websocket-protocol: " +
                          test_secret + "\r\n\r\n";
    // A masked text frame header announcing 100 bytes, then only four of them.
    upgrade += std::string("\x81\xe4\x01\x02\x03\x04"
                           "abcd",
                           10);
    auto reply = raw_exchange(server.port(), upgrade, std::chrono::milliseconds(500));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 101") << reply;
    EXPECT_NE(reply.find("sec-websocket-protocol: " + test_secret), std::string::npos) << reply;
    EXPECT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().main_connections->map("test").empty(); });
    }));
}

TEST_F(MainSocket, OversizedMessageEndsOnlyThatSocket) {
    auto [big, id] = open_client();
    auto [other, other_id] = open_client();
    ASSERT_TRUE(big && other);
    // One byte over 64 MiB. The result is not checked, because the server may close the connection
    // while the client is still sending.
    big->send_binary(std::string(64 * 1024 * 1024 + 1, 'x'));
    std::optional<WsEvent> e;
    // Skips whatever was delivered earlier until the close is reported.
    do
        e = big->next();
    while (e && e->kind != WsEvent::Kind::Closed);
    ASSERT_TRUE(e);
    // The connection may end before a close frame can be read, so -1 is accepted as well. If there
    // is a code, it must be 1009, "message too big".
    if (e->close_code != -1) {
        EXPECT_EQ(e->close_code, 1009);
    }
    EXPECT_TRUE(eventually([&] { return !registered(id); }));

    EXPECT_TRUE(registered(other_id));
    // A new socket that gets its opening message shows that the server still accepts clients,
    // beyond merely keeping the old one registered.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->next());
}

} // namespace
} // namespace tarvex::test
