// The WebSocket's lower layer against a plain peer socket on loopback.
#include "platform/http/gathering_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tarvex::platform::http::GatheringSocket;
using namespace std::chrono_literals;

// A connected pair: the layer under test on one end, a plain descriptor on the other.
struct Pair {
    asio::io_context io;
    std::optional<GatheringSocket> socket;
    int peer = -1;

    // A fixed receive buffer on the peer keeps the kernel from growing it to tens of MB.
    explicit Pair(int peer_receive_buffer = 0) {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket client(io);
        client.open(asio::ip::tcp::v4());
        if (peer_receive_buffer)
            client.set_option(asio::socket_base::receive_buffer_size(peer_receive_buffer));
        client.connect(acceptor.local_endpoint());
        socket.emplace(acceptor.accept());
        peer = client.release();
    }
    ~Pair() {
        socket.reset();
        if (peer >= 0)
            ::close(peer);
    }

    // Everything the peer receives until `n` bytes or a quiet 10 s.
    std::string read(std::size_t n) {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                break;
            ssize_t r = ::read(peer, buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }

    // Runs the loop until `done` or a generous time-out.
    template <class Pred> bool run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(10ms);
        }
        return done();
    }
};

struct Completion {
    bool called = false;
    error_code ec;
    std::size_t size = 0;
    auto handler() {
        return [this](error_code e, std::size_t n) {
            called = true;
            ec = e;
            size = n;
        };
    }
};

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return s;
}

// Beast's own frames and ours share one pending buffer: what each writer hands over goes out
// in the order handed over, once, and nothing completes inside the call that started it.
TEST(GatheringSocket, WritersGoOutInTheOrderTheyAppendedAndCompleteAfterwards) {
    Pair pair;
    auto& s = *pair.socket;
    const std::string a = "first frame", b = pattern(70000, 'b'), c = "after the flush";
    Completion wa, flush, wc;
    std::vector<asio::const_buffer> gathered{asio::buffer(a.data(), 5),
                                             asio::buffer(a.data() + 5, a.size() - 5)};
    s.async_write_some(gathered, wa.handler());
    s.append(b.data(), b.size());
    s.async_flush(flush.handler());
    s.async_write_some(asio::buffer(c), wc.handler());
    EXPECT_FALSE(wa.called || flush.called || wc.called) << "completed inside the initiation";

    ASSERT_TRUE(pair.run_until([&] { return wa.called && flush.called && wc.called; }));
    EXPECT_FALSE(wa.ec || flush.ec || wc.ec);
    EXPECT_EQ(wa.size, a.size());
    EXPECT_EQ(flush.size, 0u);
    EXPECT_EQ(wc.size, c.size());
    EXPECT_TRUE(pair.read(a.size() + b.size() + c.size()) == a + b + c) << "bytes differ";
    // Drained: an idle socket holds no write storage.
    EXPECT_TRUE(s.idle());

    // With nothing pending a flush still completes, later.
    Completion empty;
    s.async_flush(empty.handler());
    EXPECT_FALSE(empty.called);
    ASSERT_TRUE(pair.run_until([&] { return empty.called; }));
    EXPECT_FALSE(empty.ec);
}

// A peer that stops reading holds the write, which goes on, whole and in order, once it
// reads again; what was appended meanwhile follows it.
TEST(GatheringSocket, AStalledPeerHoldsTheWriteUntilItReadsAgain) {
    Pair pair(256 * 1024);
    auto& s = *pair.socket;
    // Far more than the peer's buffer and the largest send buffer take.
    const std::string big = pattern(16u * 1024 * 1024, 'x');
    const std::string later = "appended while the first write was out";
    Completion first, second;
    s.async_write_some(asio::buffer(big), first.handler());
    pair.io.run_for(300ms);
    EXPECT_FALSE(first.called) << "the whole write cannot fit in the socket buffers";
    s.async_write_some(asio::buffer(later), second.handler());

    std::string got;
    std::thread reader([&] { got = pair.read(big.size() + later.size()); });
    const bool done = pair.run_until([&] { return first.called && second.called; });
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(first.ec || second.ec);
    EXPECT_EQ(first.size, big.size());
    ASSERT_EQ(got.size(), big.size() + later.size());
    EXPECT_TRUE(got == big + later) << "bytes differ";
    EXPECT_TRUE(s.idle());
}

// Once the connection fails, every write waiting and every later one fails with the error,
// still never inside its own call.
TEST(GatheringSocket, AFailedConnectionFailsWaitingAndLaterWrites) {
    Pair pair;
    auto& s = *pair.socket;
    // The peer goes with a reset, so the writes fail instead of filling its buffer.
    linger reset{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(pair.peer);
    pair.peer = -1;

    const std::string big = pattern(8u * 1024 * 1024, 'f');
    Completion waiting, flush;
    s.async_write_some(asio::buffer(big), waiting.handler());
    s.async_flush(flush.handler());
    ASSERT_TRUE(pair.run_until([&] { return waiting.called && flush.called; }));
    EXPECT_TRUE(waiting.ec);
    EXPECT_TRUE(flush.ec);

    Completion later;
    s.async_write_some(asio::buffer(big.data(), 10), later.handler());
    EXPECT_FALSE(later.called);
    ASSERT_TRUE(pair.run_until([&] { return later.called; }));
    EXPECT_EQ(later.ec, waiting.ec);
    EXPECT_EQ(later.size, 0u);
    EXPECT_TRUE(s.idle());
}

} // namespace
