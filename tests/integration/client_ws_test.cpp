// The WebSocket client of the HTTP layer against a local echo server on loopback: every frame
// kind both ways, closes with and without a code, refusals, the TLS name check, and a
// connection cancelled while it is still upgrading.
#include "platform/http/ws_client.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/ws_echo.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvex::test {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using http::WsFrame;
using Kind = WsFrame::Kind;
using nlohmann::json;

// Runs a task on the runtime and waits for its result.
template <class T> T on_runtime(asio::awaitable<T> task) {
    // Captured by reference below, which is sound only because this thread waits for the value
    // before the promise goes away.
    std::promise<T> result;
    asio::co_spawn(
        platform::runtime_executor(),
        [&]() -> asio::awaitable<void> { result.set_value(co_await std::move(task)); },
        asio::detached);
    return result.get_future().get();
}

http::WsTarget target(std::uint16_t port, const std::string& path = "/",
                      const std::string& host = "127.0.0.1", bool tls = false) {
    // The port travels as text, and the path keeps its query.
    return {tls, host, std::to_string(port), path};
}

// One client connection on the runtime, what it reads collected for the test's thread.
struct Session {
    http::WsClient client;
    std::mutex mutex;
    std::vector<WsFrame> frames;
    // Three cases: empty while the loop still reads, set but holding nothing when it ended without
    // a close frame, and set with the close frame otherwise.
    std::optional<std::optional<WsFrame>> ended; // the read loop's result, once it ended
    // Set only after a successful connect, so the destructor does not wait for a loop that was
    // never started.
    bool reading = false;

    explicit Session(asio::ssl::context* tls = nullptr)
        : client(platform::runtime_executor(), tls) {}
    ~Session() {
        // The cancel runs on the runtime with its own copy of the client handle. The wait below is
        // needed because the read loop writes to this object's members and must have ended before
        // they are destroyed.
        asio::post(platform::runtime_executor(), [c = client]() mutable { c.cancel(); });
        if (reading) {
            EXPECT_TRUE(eventually([&] { return ended_yet(); }));
        }
    }

    platform::Status connect(http::WsTarget t, http::WsClientOptions options = {}) {
        auto status = on_runtime(client.connect(std::move(t), std::move(options)));
        if (status) {
            reading = true;
            asio::co_spawn(
                platform::runtime_executor(),
                [this]() -> asio::awaitable<void> {
                    auto loop = client.read_all([this](WsFrame f) {
                        std::lock_guard lock(mutex);
                        frames.push_back(std::move(f));
                    });
                    // The lock is taken only after the loop has ended. Held across the await, it
                    // would block the frame callback, which takes the same mutex.
                    auto end = co_await std::move(loop);
                    std::lock_guard lock(mutex);
                    ended = end;
                },
                asio::detached);
        }
        return status;
    }
    platform::Status send(WsFrame frame) {
        // The posted work refers to this promise and to the frame, so the function waits for the
        // callback. One send is thus finished before the test starts the next, which fixes their
        // order.
        std::promise<platform::Status> sent;
        asio::post(platform::runtime_executor(), [&] {
            client.send(std::move(frame), [&](platform::Status s) { sent.set_value(s); });
        });
        return sent.get_future().get();
    }
    bool wait_frames(std::size_t n) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            // At least n frames, so a test that cares about surplus ones must check the exact
            // count itself.
            return frames.size() >= n;
        });
    }
    std::vector<WsFrame> got() {
        std::lock_guard lock(mutex);
        // A copy, since the read loop may append to the vector while the test looks at it.
        return frames;
    }
    bool ended_yet() {
        std::lock_guard lock(mutex);
        return ended.has_value();
    }
    // Sends nothing: it waits for the read loop to end and returns the close frame it ended with.
    // Nothing comes back when the peer left without one, or when the wait ran out, which also
    // fails the expectation.
    std::optional<WsFrame> close() {
        EXPECT_TRUE(eventually([&] { return ended_yet(); }));
        std::lock_guard lock(mutex);
        return ended ? *ended : std::nullopt;
    }
};

// A fresh directory for certificates, removed at the end.
struct Scratch {
    std::string path;
    Scratch() {
        std::string pattern = "/tmp/tarvex-ws-client-XXXXXX";
        // mkdtemp replaces the X's in the string itself, so pattern holds the real name
        // afterwards.
        path = ::mkdtemp(pattern.data()) ? pattern : "";
        EXPECT_FALSE(path.empty());
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

WsFrame text(std::string data) {
    return {Kind::Text, std::move(data)};
}

TEST(WsClient, FramesOfEveryKindGoBothWaysInOrder) {
    WsEcho echo;
    Session s;
    http::WsClientOptions options;
    options.protocols = {"chat", "other"};
    options.headers = {{"X-Test", "value"}};
    ASSERT_TRUE(s.connect(target(echo.port(), "/echo?x=1"), options));
    ASSERT_TRUE(s.wait_frames(1));
    // The greeting is frame 0, which is why the echoes are looked up from index 1.
    EXPECT_EQ(json::parse(s.got()[0].data),
              json({{"protocol", "chat, other"}, {"header", "value"}, {"path", "/echo?x=1"}}));

    // The binary text needs its explicit length of 5, as it begins with a zero byte and would
    // otherwise be empty. Its last two bytes are not valid UTF-8, and the two empty frames show
    // that the kind survives without any data.
    const std::vector<WsFrame> sent = {text("héllo ✓"),
                                       {Kind::Binary, std::string("\0\x01\x7f\x80\xff", 5)},
                                       {Kind::Binary, ""},
                                       text("")};
    for (const auto& f : sent)
        EXPECT_TRUE(s.send(f));
    // The echo server sends a ping and a text for "ping", and Beast answers our ping.
    EXPECT_TRUE(s.send(text("ping")));
    EXPECT_TRUE(s.send({Kind::Ping, "ab"}));
    // A pong gets no reply, so it must not add to the frames counted below.
    EXPECT_TRUE(s.send({Kind::Pong, "unasked"}));
    EXPECT_TRUE(s.send(text("after")));
    // One greeting, four echoes, the ping "p", "pinged", the pong "ab" and "after" make nine.
    ASSERT_TRUE(s.wait_frames(9));
    auto got = s.got();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[1 + i].kind, sent[i].kind) << i;
        EXPECT_EQ(got[1 + i].data, sent[i].data) << i;
    }
    const std::vector<std::pair<Kind, std::string>> rest = {
        {Kind::Ping, "p"}, {Kind::Text, "pinged"}, {Kind::Pong, "ab"}, {Kind::Text, "after"}};
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Index 5 comes after the greeting and the four echoes.
        EXPECT_EQ(got[5 + i].kind, rest[i].first) << i;
        EXPECT_EQ(got[5 + i].data, rest[i].second) << i;
    }
    EXPECT_EQ(got.size(), 9u);
}

TEST(WsClient, ClosesCarryTheirCodeAndReasonAndEndTheSends) {
    WsEcho echo;
    const std::string closed = "WebSocket connection is closed";
    {
        // The peer closes with a code and a reason.
        Session s;
        ASSERT_TRUE(s.connect(target(echo.port())));
        EXPECT_TRUE(s.send(text("close")));
        // Once this returns the read loop has ended, so the next send meets a connection known to
        // be closed.
        auto close = s.close();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, Kind::Close);
        EXPECT_EQ(close->code, 4000);
        EXPECT_EQ(close->data, "bye");
        auto again = s.send(text("again"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), closed);
    }
    {
        // Our close with a code: the peer's answer carries it back, and nothing more goes out.
        Session s;
        ASSERT_TRUE(s.connect(target(echo.port())));
        EXPECT_TRUE(s.send({Kind::Close, "done", 1000}));
        // No wait for the peer here: our own close alone must already stop later sends, whether or
        // not its answer has arrived.
        auto again = s.send(text("again"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), closed);
        auto close = s.close();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->code, 1000);
    }
    {
        // A close without a payload ends the connection too (Beast's peer answers it with
        // 1000); a peer that vanishes leaves no close frame to tell.
        Session quiet;
        ASSERT_TRUE(quiet.connect(target(echo.port())));
        // Code 0 with no text stands for a close frame without a payload.
        EXPECT_TRUE(quiet.send({Kind::Close, "", 0}));
        quiet.close();
        EXPECT_TRUE(quiet.ended_yet());
        Session vanishing;
        ASSERT_TRUE(vanishing.connect(target(echo.port())));
        EXPECT_TRUE(vanishing.send(text("vanish")));
        // Empty because there was no close frame; that the loop did end is checked inside close().
        EXPECT_FALSE(vanishing.close());
        EXPECT_EQ(vanishing.send(text("again")).error(), closed);
    }
    // The server notices the ended connections in its own time, so the count is polled.
    EXPECT_TRUE(eventually([&] { return echo.open_connections() == 0; }));
}

TEST(WsClient, RefusalsAreClearErrors) {
    WsEcho echo;
    std::uint16_t gone = 0;
    {
        HeldPort probe;
        gone = probe.port;
    }
    struct Case {
        http::WsTarget target;
        std::string error_start;
    };
    // The TLS target fails like the plain one, since the TCP connection is refused before any
    // handshake. Names under .invalid are reserved and never resolve; the resolver's own wording
    // is left out of the expected text.
    const std::vector<Case> cases = {
        {target(echo.port(), "/refuse"), "WebSocket upgrade refused: HTTP 403 Forbidden"},
        {target(gone), "WebSocket connection failed: Connection refused"},
        {target(gone, "/", "127.0.0.1", true), "WebSocket connection failed: Connection refused"},
        {target(echo.port(), "/", "no-such-host.invalid"), "WebSocket connection failed: "},
    };
    asio::ssl::context tls = http::system_trust_tls_context();
    for (const auto& c : cases) {
        // Only the case that asks for TLS gets the context.
        Session s(c.target.tls ? &tls : nullptr);
        auto status = s.connect(c.target);
        ASSERT_FALSE(status) << c.target.path;
        EXPECT_EQ(status.error().rfind(c.error_start, 0), 0u) << status.error();
    }
}

TEST(WsClient, TlsTrustsTheSystemStoreAndChecksTheServerName) {
    Scratch certificates;
    auto trusted = make_test_certificate(certificates.path);
    WsEcho echo(trusted);
    Scratch elsewhere;
    // This server has a certificate of its own that is not in the trusted file, so it fails on
    // trust even though it is reached as localhost.
    WsEcho stranger(make_test_certificate(elsewhere.path));
    // The system's trust store, pointed at the test's own certificate as OpenSSL allows.
    ::setenv("SSL_CERT_FILE", trusted.certificate_file.c_str(), 1);
    // Created while the variable is set, so the test's certificate counts as trusted for this
    // context; the variable is removed again right after.
    asio::ssl::context tls = http::system_trust_tls_context();
    ::unsetenv("SSL_CERT_FILE");

    {
        Session s(&tls);
        // Connects by the name the certificate carries. The address would reach the same server
        // but fail the name check, as the first refused case shows.
        ASSERT_TRUE(s.connect(target(echo.port(), "/secure", "localhost", true)));
        ASSERT_TRUE(s.wait_frames(1));
        EXPECT_TRUE(s.send({Kind::Binary, std::string("\0\xff\n", 3)}));
        ASSERT_TRUE(s.wait_frames(2));
        EXPECT_EQ(s.got()[1].data, std::string("\0\xff\n", 3));
    }
    struct Refused {
        http::WsTarget target;
        std::string why;
    };
    const std::vector<Refused> refused = {
        // The same server by its address: the certificate names localhost only.
        {target(echo.port(), "/", "127.0.0.1", true), "wrong name"},
        {target(stranger.port(), "/", "localhost", true), "certificate nobody trusts"},
    };
    for (const auto& r : refused) {
        Session s(&tls);
        auto status = s.connect(r.target);
        ASSERT_FALSE(status) << r.why;
        // Both cases fail with the same words, so the label tells them apart. Asking for the
        // verification text as well rules out a failure for another reason, such as a refused
        // connection.
        EXPECT_EQ(status.error().rfind("WebSocket connection failed: ", 0), 0u) << r.why;
        EXPECT_NE(status.error().find("certificate verify failed"), std::string::npos)
            << r.why << ": " << status.error();
    }
}

TEST(WsClient, CancelEndsAConnectionStillUpgrading) {
    // A peer that accepts the connection and never answers the upgrade.
    HeldPort listening;
    Session s;
    // connect blocks until it has a result, so it runs on a second thread. It is called on the
    // client directly, so no read loop starts and the Session's destructor has none to wait for.
    auto connecting = std::async(std::launch::async, [&] {
        return on_runtime(s.client.connect(target(listening.port), {}));
    });
    pollfd waiting{listening.fd, POLLIN, 0};
    // A listening socket turns readable when a connection is pending. Waiting for that makes sure
    // the cancel comes after the TCP connection is made, while the upgrade is still unanswered.
    ASSERT_EQ(poll(&waiting, 1, 30000), 1);
    int peer = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    asio::post(platform::runtime_executor(), [c = s.client]() mutable { c.cancel(); });
    // Nothing else would end the attempt, as this peer stays silent; a result within the limit
    // comes from the cancel.
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto status = connecting.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("WebSocket connection failed: ", 0), 0u) << status.error();
    // The upgrade request may be read first; then the end of the stream must follow.
    char buf[4096];
    ssize_t n = 0;
    // A positive count is request data and the loop reads on. Zero is an orderly end of the stream
    // and a negative value an error; either stops it, with the last result left in n.
    for (pollfd p{peer, POLLIN, 0}; poll(&p, 1, 20000) == 1;)
        if ((n = read(peer, buf, sizeof buf)) <= 0)
            break;
    EXPECT_EQ(n, 0) << "the connection was left open";
    close(peer);
}

} // namespace
} // namespace tarvex::test
