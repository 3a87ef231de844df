// Sessions and the session socket over real loopback connections.
#include "support/eventually.hpp"
#include "support/hand_socket.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        main_ = WsClient::connect(server.port(), "/ws", {test_secret});
        ASSERT_TRUE(main_);
        auto opened = main_->next();
        ASSERT_TRUE(opened);
        client_id_ = nlohmann::json::parse(opened->data)["data"]["clientId"];
    }

    HttpReply create(const std::string& client_id) {
        return http_request(server.port(), "POST", "/session",
                            {{"content-type", "application/json"}, {"authorization", test_secret}},
                            nlohmann::json{{"clientId", client_id}}.dump());
    }

    std::string new_session() {
        auto r = create(client_id_);
        // ASSERT macros need a function returning void, so a refusal is only recorded here;
        // parsing its plain text body then throws, which also fails the test.
        EXPECT_EQ(r.status, 200u) << r.body;
        return nlohmann::json::parse(r.body)["sessionId"];
    }

    std::unique_ptr<WsClient> attach(const std::string& session_id) {
        return WsClient::connect(server.port(), "/ws/session/" + session_id, {test_secret});
    }

    template <class F> auto with_session(const std::string& id, F f) {
        return tarvex::test::on_runtime(
            [&] { return f(server.state().sessions->map("test").at(id)); });
    }

    bool has_ws_tx(const std::string& id) {
        return with_session(id, [](server::SessionState& s) { return s.ws_tx.has_value(); });
    }

    // What the output pump does: push to whatever socket is attached now.
    bool push_output(const std::string& id, const std::string& bytes) {
        return with_session(id, [&](server::SessionState& s) {
            // The test of ws_tx comes first so that an empty optional is not dereferenced; false
            // means either no attached socket or a refused push.
            return s.ws_tx && s.ws_tx->push(server::WsMessage::binary(bytes));
        });
    }

    // The next keystroke message handed to the run, once it has come.
    static std::optional<std::string> next_input(platform::Receiver<std::string>& input) {
        std::optional<std::string> v;
        // Assigning inside the condition keeps the message that ends the wait. If none comes, v
        // stays empty, which compares unequal to any string, even "".
        eventually([&] { return (v = input.try_recv()).has_value(); });
        return v;
    }

    // Declared first, so it is destroyed last: the client sockets close while the server still
    // exists.
    TestServer server;
    std::unique_ptr<WsClient> main_;
    std::string client_id_;
};

TEST_F(Sessions, CreationForAnOpenClientGivesFreshIds) {
    auto r = create(client_id_);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The shape of a version 4 UUID in lower case: the third group starts with 4, the fourth with
    // 8, 9, a or b. regex_match must cover the whole body, so an extra field or a space would fail
    // too.
    static const std::regex shape(
        R"(\{"sessionId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    std::string first = nlohmann::json::parse(r.body)["sessionId"];
    std::string second = new_session();
    EXPECT_NE(first, second);
    with_session(first, [&](server::SessionState& s) {
        EXPECT_EQ(s.client_id, client_id_);
        EXPECT_FALSE(s.ws_tx || s.input_tx || s.resize_tx);
    });
}

TEST_F(Sessions, CreationLogsTheQuotedIdAndEveryRegisteredOne) {
    auto other = WsClient::connect(server.port(), "/ws", {test_secret});
    ASSERT_TRUE(other);
    auto opened = other->next();
    ASSERT_TRUE(opened);
    const std::string other_id = nlohmann::json::parse(opened->data)["data"]["clientId"];

    // The server logs from this same process, so capturing stdout here catches its lines.
    testing::internal::CaptureStdout();
    auto known = create(client_id_);
    auto unknown = create("forged\n[ws] line'");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(known.status, 200u);
    EXPECT_EQ(unknown.status, 400u);

    // The table's order is not defined: either is right.
    auto line = [](const std::string& quoted, const std::string& a, const std::string& b) {
        return "[session] create_session: clientId='" + quoted + "', known_ids=[\"" + a + "\", \"" +
               b + "\"]\n";
    };
    auto expect_line = [&](const std::string& quoted) {
        EXPECT_TRUE(out.find(line(quoted, client_id_, other_id)) != std::string::npos ||
                    out.find(line(quoted, other_id, client_id_)) != std::string::npos)
            << out;
    };
    expect_line(client_id_);
    // Text from the page cannot start a line of its own.
    expect_line("forged\\n[ws] line\\'");
    EXPECT_EQ(out.find("\n[ws] line"), std::string::npos) << out;
}

TEST_F(Sessions, CreationForAClosedClientIsRefusedButOldSessionsRemain) {
    std::string session = new_session();
    ASSERT_TRUE(main_->close());
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().main_connections->map("test").empty(); });
    }));
    auto r = create(client_id_);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Invalid connection id");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // The session outlives its client's main socket and can still be attached.
    EXPECT_TRUE(attach(session));
}

TEST_F(Sessions, SocketRefusalsCheckTheSecretBeforeTheSession) {
    std::string session = new_session();
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> protocols;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"unknown session, right secret",
         "/ws/session/nope",
         {test_secret},
         404,
         "Session not found"},
        {"unknown session, wrong secret", "/ws/session/nope", {"wrong"}, 401, "Unauthorized"},
        {"known session, no secret", "/ws/session/" + session, {}, 401, "Unauthorized"},
    };
    // The case with both a wrong secret and an unknown session shows the order: it gets 401, where
    // 404 would mean the session was looked up first.
    for (const auto& c : cases) {
        HttpReply refusal;
        EXPECT_FALSE(WsClient::connect(server.port(), c.target, c.protocols, &refusal)) << c.name;
        EXPECT_EQ(refusal.status, c.status) << c.name;
        EXPECT_EQ(refusal.body, c.body) << c.name;
    }
    auto ws = attach(session);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->selected_protocol(), test_secret);
    // Nothing is sent when the socket opens.
    EXPECT_FALSE(ws->next(200ms));
}

TEST_F(Sessions, OutputGoesToTheAttachedSocketInOrder) {
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_TRUE(ws);
    // The client's handshake can finish before the server stores the sender, and a push before
    // then would return false.
    ASSERT_TRUE(eventually([&] { return has_ws_tx(session); }));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(push_output(session, "chunk" + std::to_string(i)));
    // Both go behind the fifty chunks in the same queue, so the loop below must see all the chunks
    // before the text and the close.
    with_session(session, [](server::SessionState& s) {
        s.ws_tx->push(server::WsMessage::text("end"));
        s.ws_tx->push(server::WsMessage::close());
    });
    for (int i = 0; i < 50; ++i) {
        auto e = ws->next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, WsEvent::Kind::Binary);
        EXPECT_EQ(e->data, "chunk" + std::to_string(i));
    }
    auto end = ws->next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, WsEvent::Kind::Text);
    auto closed = ws->next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::Closed);
    EXPECT_EQ(closed->close_code, 1005); // a close without code
    // Once the closing handshake is over the socket is detached.
    EXPECT_TRUE(eventually([&] { return !has_ws_tx(session); }));
}

TEST_F(Sessions, ASecondSocketTakesOverTheOutput) {
    std::string session = new_session();
    auto first = attach(session);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return has_ws_tx(session); }));
    auto second = attach(session);
    ASSERT_TRUE(second);

    // The first socket's queue lost its sender, so its handling ends; that must not detach
    // the second socket.
    std::this_thread::sleep_for(100ms);
    // has_ws_tx is true for either socket, so there was no condition to wait for; the pause gives
    // a mistaken detach time to happen, and this push would then fail.
    ASSERT_TRUE(push_output(session, "to the second"));
    auto e = second->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "to the second");
    EXPECT_FALSE(first->next(200ms));

    // The replaced socket now closes from the client's side as well, and this too must leave the
    // second one's sender in place.
    first->close();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(push_output(session, "still the second"));
    e = second->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "still the second");

    // When the attached socket goes, the session has none.
    second->close();
    EXPECT_TRUE(eventually([&] { return !has_ws_tx(session); }));
}

TEST_F(Sessions, KeystrokesReachTheRunningCommandOnly) {
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_TRUE(ws);
    // Before any command: dropped, not kept for later.
    ASSERT_TRUE(ws->send_text("early"));
    std::this_thread::sleep_for(100ms);

    auto [input_tx, input_rx] = platform::make_channel<std::string>();
    // From here the session looks as if a run were taking input. The pause above matters: without
    // it "early" could be read after this line and turn up as the first message.
    with_session(session, [&](server::SessionState& s) { s.input_tx = input_tx; });
    ASSERT_TRUE(ws->send_text("ls -l\r"));
    // The length is given because the zero byte would otherwise end the string after one byte;
    // 0xff is never valid UTF-8, so these bytes go as a binary message.
    ASSERT_TRUE(ws->send_binary(std::string("\x03\0\xff", 3)));
    const std::string big(64 * 1024 * 1024, 'k'); // the largest message taken
    ASSERT_TRUE(ws->send_binary(big));

    auto recv = [&] { return next_input(input_rx); };
    EXPECT_EQ(recv(), "ls -l\r");
    EXPECT_EQ(recv(), std::string("\x03\0\xff", 3));
    auto large = recv();
    ASSERT_TRUE(large);
    // Only the lengths are compared, so a mismatch prints two numbers instead of 64 MiB of text.
    EXPECT_EQ(large->size(), big.size());
    EXPECT_FALSE(input_rx.try_recv());
}

// A page's frames need not come one to a segment: a message may come in fragments and in
// dribbles, with a ping between the fragments, or several messages in one segment.
TEST_F(Sessions, KeystrokesArriveWholeHoweverTheirFramesAreCut) {
    std::string session = new_session();
    HandSocket page = open_hand_session_socket(server.port(), session);
    auto [input_tx, input_rx] = platform::make_channel<std::string>();
    with_session(session, [&](server::SessionState& s) { s.input_tx = input_tx; });
    auto recv = [&] { return next_input(input_rx); };

    // One text message in three pieces, "echo ", "frag" and "ments\r", of which only the last is
    // marked final. The ping among them must be answered without ending or spoiling the message
    // being put together.
    const std::string fragmented = HandSocket::client_frame(opcode_text, "echo ", false) +
                                   HandSocket::client_frame(opcode_ping, "between") +
                                   HandSocket::client_frame(opcode_continuation, "frag", false) +
                                   HandSocket::client_frame(opcode_continuation, "ments\r");
    // Writing byte by byte with pauses lets the server meet frames cut anywhere, even inside a
    // header.
    for (char c : fragmented) {
        ASSERT_TRUE(page.write_bytes(std::string(1, c)));
        std::this_thread::sleep_for(1ms);
    }
    auto pong = page.frame();
    ASSERT_TRUE(pong) << page.error;
    EXPECT_EQ(*pong, std::pair(opcode_pong, std::string("between")));
    EXPECT_EQ(recv(), "echo fragments\r");

    const std::string long_one(3000, 'x');
    // Four messages in one write, so the server may read several frames at once and must not drop
    // what follows the first. The 3000 bytes need the longer length form, as they exceed 125.
    ASSERT_TRUE(page.write_bytes(HandSocket::client_frame(opcode_text, "a") +
                                 HandSocket::client_frame(opcode_binary, "") +
                                 HandSocket::client_frame(opcode_binary, long_one) +
                                 HandSocket::client_frame(opcode_text, "b")));
    EXPECT_EQ(recv(), "a");
    // An empty message still counts as one: this expects a present but empty string, not an absent
    // value.
    EXPECT_EQ(recv(), "");
    EXPECT_EQ(recv(), long_one);
    EXPECT_EQ(recv(), "b");
    EXPECT_FALSE(input_rx.try_recv());
}

} // namespace
} // namespace tarvex::test
