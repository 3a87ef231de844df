// The sockets' send task: what is queued goes out in gathered writes, every message still
// whole, in order and its own frame, with the peer's pings and the closes in their places.
// The page is spoken by hand, so every frame is checked as the server framed it.
#include "support/eventually.hpp"
#include "support/hand_socket.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <string>
#include <vector>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using server::WsMessage;

// Distinct bytes for message i, so that a lost, doubled or swapped message shows.
std::string payload(std::size_t i, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        s[k] = static_cast<char>('!' + (i * 31 + k) % 90);
    return s;
}

class SocketSend : public ::testing::Test {
  protected:
    void SetUp() override {
        main_ = WsClient::connect(server.port(), "/ws", {test_secret});
        ASSERT_TRUE(main_);
        auto opened = main_->next();
        ASSERT_TRUE(opened);
        client_id_ = nlohmann::json::parse(opened->data)["data"]["clientId"];
    }

    std::string new_session() {
        auto r =
            http_request(server.port(), "POST", "/session",
                         {{"content-type", "application/json"}, {"authorization", test_secret}},
                         nlohmann::json{{"clientId", client_id_}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return nlohmann::json::parse(r.body)["sessionId"];
    }

    // The sender of a session's attached socket, once it is attached.
    server::WsSender session_sender(const std::string& session) {
        server::WsSender tx;
        EXPECT_TRUE(eventually([&] {
            return tarvex::test::on_runtime([&] {
                const auto& s = server.state().sessions->map("test").at(session);
                if (s.ws_tx)
                    tx = *s.ws_tx;
                return s.ws_tx.has_value();
            });
        }));
        return tx;
    }

    // A session socket with `count` distinct messages of 4096 bytes queued at once, far more
    // than the socket buffers hold while the page reads nothing; its first three have arrived
    // whole and in order, so the burst is under way.
    struct Burst {
        std::size_t count = 4096;
        std::string session;
        HandSocket page;
        server::WsSender tx;
        std::size_t next = 0; // the message the page reads next
    };

    bool start_burst(Burst& b) {
        b.session = new_session();
        b.page = open_hand_session_socket(server.port(), b.session);
        b.tx = session_sender(b.session);
        for (std::size_t i = 0; i < b.count; ++i)
            if (!b.tx.push(WsMessage::binary(payload(i, 4096))))
                return false;
        for (; b.next < 3; ++b.next) {
            auto f = b.page.frame();
            EXPECT_TRUE(f) << b.page.error;
            if (!f || f->second != payload(b.next, 4096))
                return false;
        }
        return true;
    }

    bool attached(const std::string& session) {
        return tarvex::test::on_runtime(
            [&] { return server.state().sessions->map("test").at(session).ws_tx.has_value(); });
    }

    TestServer server;
    std::unique_ptr<WsClient> main_;
    std::string client_id_;
};

// Thousands of messages queued at once while the page reads nothing, on either socket:
// text and binary mixed, at each edge of the frame length forms, with a few larger than a
// whole batch among them (those go alone). Every one arrives as its own frame, whole and in
// order.
TEST_F(SocketSend, ABurstQueuedAtOnceArrivesAsSeparateWholeMessagesInOrder) {
    const std::size_t sizes[] = {1, 125, 126, 4095, 4096, 777, 4096, 4096};
    std::vector<WsMessage> sent;
    for (std::size_t i = 0; i < 2000; ++i) {
        std::size_t size = sizes[i % std::size(sizes)];
        if (i == 500)
            size = 64 * 1024;
        else if (i == 1000)
            size = 100'000;
        else if (i == 1500)
            size = 300'000;
        sent.push_back(i % 5 == 0 ? WsMessage::text(payload(i, size))
                                  : WsMessage::binary(payload(i, size)));
    }

    for (const bool main_socket : {false, true}) {
        SCOPED_TRACE(main_socket ? "main socket" : "session socket");
        HandSocket page;
        server::WsSender tx;
        if (main_socket) {
            page = open_hand_socket(server.port(), "/ws");
            auto opened = page.frame();
            ASSERT_TRUE(opened) << page.error;
            const std::string id = nlohmann::json::parse(opened->second)["data"]["clientId"];
            tarvex::test::on_runtime(
                [&] { tx = server.state().main_connections->map("test").at(id).tx; });
        } else {
            const std::string session = new_session();
            page = open_hand_session_socket(server.port(), session);
            tx = session_sender(session);
        }
        for (const auto& m : sent)
            ASSERT_TRUE(tx.push(m));

        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto f = page.frame();
            ASSERT_TRUE(f) << "message " << i << ": " << page.error;
            ASSERT_EQ(f->first, sent[i].kind == WsMessage::Kind::Text ? opcode_text : opcode_binary)
                << "message " << i;
            ASSERT_EQ(f->second.size(), sent[i].data.size()) << "message " << i;
            ASSERT_TRUE(f->second == sent[i].data) << "message " << i << " differs";
        }
    }
}

// A ping from the page while a long burst is being written is answered with a pong between
// two whole frames, long before the burst is over, and the burst arrives untouched.
TEST_F(SocketSend, APingDuringABurstIsAnsweredBetweenWholeFrames) {
    Burst b;
    ASSERT_TRUE(start_burst(b));
    auto& [count, session, page, tx, next] = b;
    ASSERT_TRUE(tx.push(WsMessage::text("end"))); // behind the rest of the burst
    ASSERT_TRUE(page.send_frame(opcode_ping, "are you there"));

    std::vector<std::string> pongs;
    std::size_t pong_after = 0; // data messages before the pong
    for (;;) {
        auto f = page.frame();
        ASSERT_TRUE(f) << "after message " << next << ": " << page.error;
        if (f->first == opcode_pong) {
            pongs.push_back(f->second);
            pong_after = next;
            continue;
        }
        if (f->first == opcode_text) {
            EXPECT_EQ(f->second, "end");
            break;
        }
        ASSERT_EQ(f->first, opcode_binary);
        ASSERT_LT(next, count);
        ASSERT_TRUE(f->second == payload(next, 4096)) << "message " << next << " differs";
        ++next;
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
    EXPECT_LT(pong_after, count / 2) << "the pong waited for the burst";
}

// Controls keep their places among the data; a close queued behind data goes out after it,
// and nothing queued after the close is ever sent.
TEST_F(SocketSend, ACloseQueuedBehindDataGoesAfterItAndNothingFollows) {
    const std::string session = new_session();
    HandSocket page = open_hand_session_socket(server.port(), session);
    auto tx = session_sender(session);
    for (std::size_t i = 0; i < 40; ++i)
        tx.push(WsMessage::binary(payload(i, 4096)));
    tx.push({WsMessage::Kind::Ping, "between", {}});
    for (std::size_t i = 40; i < 80; ++i)
        tx.push(WsMessage::binary(payload(i, 1000)));
    tx.push(WsMessage::close());
    for (std::size_t i = 80; i < 90; ++i)
        tx.push(WsMessage::binary(payload(i, 4096)));
    tx.push(WsMessage::text("too late"));
    tx.push(WsMessage::close());

    for (std::size_t i = 0; i < 80; ++i) {
        auto f = page.frame();
        ASSERT_TRUE(f) << page.error;
        if (i == 40) {
            EXPECT_EQ(f->first, opcode_ping);
            EXPECT_EQ(f->second, "between");
            f = page.frame();
            ASSERT_TRUE(f) << page.error;
        }
        ASSERT_EQ(f->first, opcode_binary) << "message " << i;
        ASSERT_TRUE(f->second == payload(i, i < 40 ? 4096 : 1000)) << "message " << i;
    }
    auto close = page.frame();
    ASSERT_TRUE(close) << page.error;
    EXPECT_EQ(close->first, opcode_close);
    EXPECT_EQ(close->second, ""); // a close without code

    // The page answers the close; the server then ends the connection with nothing more, and
    // once the page has ended its side too, the socket is detached.
    ASSERT_TRUE(page.send_frame(opcode_close, ""));
    EXPECT_TRUE(page.ends_without_more_bytes());
    ::shutdown(page.fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return !attached(session); }));
}

// A close from the page in the middle of a burst: the server's answer follows the frames
// already on their way, and no data frame comes after it.
TEST_F(SocketSend, APeersCloseDuringABurstIsAnsweredAndNothingFollowsTheAnswer) {
    Burst b;
    ASSERT_TRUE(start_burst(b));
    auto& [count, session, page, tx, next] = b;
    ASSERT_TRUE(page.send_frame(opcode_close, std::string("\x03\xe8", 2))); // 1000, normal

    for (;;) {
        auto f = page.frame();
        ASSERT_TRUE(f) << "after message " << next << ": " << page.error;
        if (f->first == opcode_close) {
            EXPECT_EQ(f->second, std::string("\x03\xe8", 2));
            break;
        }
        ASSERT_EQ(f->first, opcode_binary);
        ASSERT_TRUE(f->second == payload(next, 4096)) << "message " << next << " differs";
        ++next;
    }
    EXPECT_LT(next, count) << "the close waited for the burst";
    EXPECT_TRUE(page.ends_without_more_bytes());
    ::shutdown(page.fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return !attached(session); }));
}

} // namespace
} // namespace tarvex::test
