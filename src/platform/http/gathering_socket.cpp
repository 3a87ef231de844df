// The server WebSocket's lower layer, which gathers every write into one system call.

#include "platform/http/gathering_socket.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <vector>

namespace tarvex::platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared with the write in progress, which may outlive the socket object.
struct GatheringSocket::State {
    explicit State(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    struct Waiter {
        std::uint64_t until; // done once this many bytes have been written
        std::size_t size;    // what the handler is told
        WriteHandler handler;
    };

    asio::ip::tcp::socket socket;
    std::vector<char> pending;    // appended, not yet handed to the kernel
    std::vector<char> writing;    // being written
    std::size_t writing_done = 0; // of `writing`
    bool flushing = false;
    std::uint64_t appended = 0; // bytes ever appended
    std::uint64_t written = 0;  // bytes ever written
    // In the order of their `until`. A list: Boost 1.81's any_completion_handler cannot be
    // move-assigned (it recurses without end), and a vector's erase does that.
    std::list<Waiter> waiters;
    error_code failed; // the error that ended the writing
};

namespace {

using State = GatheringSocket::State;

void start_flush(const std::shared_ptr<State>& s);

// An idle socket keeps no write storage: a thousand idle sessions would each hold the
// largest batch they ever sent.
void release_if_idle(State& s) {
    if (s.flushing || !s.pending.empty())
        return;
    std::vector<char>().swap(s.pending);
    std::vector<char>().swap(s.writing);
}

void on_written(std::shared_ptr<State> s, error_code ec, std::size_t n);

void write_more(std::shared_ptr<State> s) {
    State& st = *s;
    st.socket.async_write_some(
        asio::buffer(st.writing.data() + st.writing_done, st.writing.size() - st.writing_done),
        [s = std::move(s)](error_code ec, std::size_t n) mutable {
            on_written(std::move(s), ec, n);
        });
}

void on_written(std::shared_ptr<State> s, error_code ec, std::size_t n) {
    s->written += n;
    s->writing_done += n;
    if (!ec && s->writing_done < s->writing.size()) {
        write_more(std::move(s));
        return;
    }
    s->flushing = false;
    s->writing.clear();
    if (ec) {
        s->failed = ec;
        s->pending.clear();
    }
    // Those woken may append and flush again right away, so they are taken out first.
    auto& waiters = s->waiters;
    auto out = std::find_if(waiters.begin(), waiters.end(),
                            [&](const State::Waiter& w) { return w.until > s->written; });
    std::list<State::Waiter> done;
    done.splice(done.end(), waiters, waiters.begin(), out);
    std::list<State::Waiter> failed;
    if (ec)
        failed.swap(waiters);

    const auto ex = s->socket.get_executor();
    for (auto& w : done)
        asio::dispatch(ex, asio::append(std::move(w.handler), error_code(), w.size));
    for (auto& w : failed)
        asio::dispatch(ex, asio::append(std::move(w.handler), ec, std::size_t(0)));
    // What was appended while this write was out (a pong, say) goes now, with whatever the
    // woken writers added.
    start_flush(s);
    release_if_idle(*s);
}

void start_flush(const std::shared_ptr<State>& s) {
    if (s->flushing || s->pending.empty() || s->failed)
        return;
    s->flushing = true;
    s->writing.swap(s->pending);
    s->writing_done = 0;
    write_more(s);
}

} // namespace

GatheringSocket::GatheringSocket(asio::ip::tcp::socket socket)
    : state_(std::make_shared<State>(std::move(socket))) {}

GatheringSocket::~GatheringSocket() {
    error_code ignored;
    state_->socket.close(ignored);
}

GatheringSocket::executor_type GatheringSocket::get_executor() {
    return state_->socket.get_executor();
}

GatheringSocket::next_layer_type& GatheringSocket::next_layer() {
    return state_->socket;
}

void GatheringSocket::reserve(std::size_t more) {
    auto& s = *state_;
    // Growing by at least half again: what is appended while a write is out would otherwise
    // move everything pending once per append.
    const std::size_t needed = s.pending.size() + more;
    if (!s.failed && needed > s.pending.capacity())
        s.pending.reserve(std::max(needed, s.pending.capacity() + s.pending.capacity() / 2));
}

void GatheringSocket::append(const void* data, std::size_t size) {
    auto& s = *state_;
    if (s.failed || size == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    s.pending.insert(s.pending.end(), bytes, bytes + size);
    s.appended += size;
}

void GatheringSocket::await_written(std::size_t size, WriteHandler handler) {
    auto& s = *state_;
    // Never completed inside the initiating call.
    if (s.failed) {
        asio::post(s.socket.get_executor(),
                   asio::append(std::move(handler), s.failed, std::size_t(0)));
        return;
    }
    if (s.written == s.appended) {
        asio::post(s.socket.get_executor(), asio::append(std::move(handler), error_code(), size));
        return;
    }
    s.waiters.push_back({s.appended, size, std::move(handler)});
    start_flush(state_);
}

bool GatheringSocket::idle() const {
    const auto& s = *state_;
    return !s.flushing && s.pending.capacity() == 0 && s.writing.capacity() == 0 &&
           s.waiters.empty();
}

void teardown_after_flush(boost::beast::role_type role, GatheringSocket& socket,
                          asio::any_completion_handler<void(error_code)> handler) {
    auto s = socket.state_;
    socket.async_flush([s, role, handler = std::move(handler)](error_code ec, std::size_t) mutable {
        const auto ex = s->socket.get_executor();
        if (ec) {
            error_code ignored;
            s->socket.close(ignored);
            asio::dispatch(ex, asio::append(std::move(handler), ec));
            return;
        }
        // The socket lives in the state, which the teardown keeps until it is over.
        auto& tcp = s->socket;
        boost::beast::websocket::async_teardown(
            role, tcp,
            asio::bind_executor(
                ex, [s = std::move(s), handler = std::move(handler)](error_code ec) mutable {
                    const auto ex = s->socket.get_executor();
                    asio::dispatch(ex, asio::append(std::move(handler), ec));
                }));
    });
}

} // namespace tarvex::platform::http
