// The page's two kinds of socket, the main one and a session's, and the batched sending of
// what is queued for them.

#include "server/ws_handler.hpp"

#include "platform/http/upgrade.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/uuid.hpp"
#include "server/auth.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <vector>

namespace tarvex::server {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Receiver;
using platform::Sender;

namespace {

// What one gathered send carries at most: two of the pump's turns (8 reads of 4096 bytes
// each), for when a send was still out while the next turn was read. A message that reaches
// the bound still joins; a larger one goes alone.
constexpr std::size_t batch_messages = 16;
constexpr std::size_t batch_bytes = 64 * 1024;

// Sends `first` with whatever else is already queued, up to the bound, in one gathered write.
// A coroutine of its own, so that a socket waiting for its next message keeps no room for a
// batch.
asio::awaitable<platform::Status> send_queued(http::WebSocket& ws, WsMessage first,
                                              Receiver<WsMessage>& rx) {
    std::optional<WsMessage> second;
    if (first.data.size() < batch_bytes)
        second = rx.try_recv();
    if (!second) {
        // A lone message (a keystroke's echo, say) needs no batch.
        const http::WsOutgoing out{first.kind, first.data, first.close_code};
        co_return co_await ws.send(std::span(&out, 1));
    }
    std::vector<WsMessage> batch;
    batch.reserve(batch_messages);
    std::size_t bytes = first.data.size() + second->data.size();
    batch.push_back(std::move(first));
    batch.push_back(std::move(*second));
    while (batch.size() < batch_messages && bytes < batch_bytes) {
        auto next = rx.try_recv();
        if (!next)
            break;
        bytes += next->data.size();
        batch.push_back(std::move(*next));
    }
    std::vector<http::WsOutgoing> out;
    out.reserve(batch.size());
    for (const auto& m : batch)
        out.push_back({m.kind, m.data, m.close_code});
    co_return co_await ws.send(out);
}

// Writes queued messages in order until a write fails or every sender is gone. Whatever is
// already queued goes out together, each still its own message, so a burst of output costs
// one system call per batch instead of one per message. A session socket's task wakes the
// session's paused runs once its queue is down to the low mark, and when it ends.
asio::awaitable<void> send_task(http::WebSocket ws, Receiver<WsMessage> rx, Sender<int> done,
                                std::shared_ptr<OutputPause> pause) {
    for (;;) {
        // A message already queued goes out at once: waiting would cost a turn of the event
        // loop, in which the run reads its terminal again and sends smaller pieces.
        auto msg = rx.try_recv();
        if (!msg)
            msg = co_await rx.recv();
        if (!msg)
            break;
        auto sending = send_queued(ws, std::move(*msg), rx);
        if (!co_await std::move(sending))
            break;
        if (pause && !pause->waiting.empty() && rx.queued() <= queue_low)
            pause->wake();
    }
    if (pause)
        pause->wake();
    done.push(0);
}

// Follows one parse of a text keeping only what the decision needs: the depth, and whether
// the top-level object's "key" member (the last one, when it repeats) is the string
// "terminate". No tree is built, so a text costs its own size whatever its nesting.
struct TerminateCheck {
    std::size_t depth = 0;
    bool at_key = false; // the next value at depth 1 is that of a "key" member
    bool terminate = false;

    bool value(bool is_terminate_text) {
        if (depth == 1 && at_key) {
            terminate = is_terminate_text;
            at_key = false;
        }
        return true;
    }
    bool null() { return value(false); }
    bool boolean(bool) { return value(false); }
    bool number_integer(nlohmann::json::number_integer_t) { return value(false); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return value(false); }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return value(false); }
    bool string(std::string& s) { return value(s == "terminate"); }
    bool binary(nlohmann::json::binary_t&) { return value(false); }
    bool start_object(std::size_t) {
        value(false);
        ++depth;
        return true;
    }
    bool key(std::string& k) {
        if (depth == 1)
            at_key = k == "key";
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    // Only an object can be the message; any other top-level value settles it at once.
    bool start_array(std::size_t) {
        if (depth == 0)
            return false;
        value(false);
        ++depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
        return false;
    }
};

} // namespace

bool is_terminate(std::string_view text) {
    TerminateCheck check;
    // The parser keeps its own stack of open values (a bit each), not the call stack.
    return nlohmann::json::sax_parse(text, &check) && check.terminate;
}

namespace {

asio::awaitable<void> main_receive_task(http::WebSocket ws, AppState state, Sender<int> done) {
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg)
            break;
        if (msg->text && is_terminate(msg->data)) {
            state.app_handle.exit(0);
            break;
        }
    }
    done.push(0);
}

asio::awaitable<void> session_receive_task(http::WebSocket ws, std::string session_id,
                                           AppState state, Sender<int> done) {
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg)
            break;
        auto& by_id = state.sessions->map("session_receive_task");
        auto it = by_id.find(session_id);
        if (it != by_id.end() && it->second.input_tx)
            it->second.input_tx->push(std::move(msg->data));
    }
    done.push(0);
}

// Runs the two tasks of a socket and returns when either has ended; the other runs on
// to its own end (the queue's end, or the socket's).
template <class Receive>
asio::awaitable<void> run_socket_tasks(http::WebSocket ws, Receiver<WsMessage> rx,
                                       std::shared_ptr<OutputPause> pause, Receive receive) {
    auto [done_tx, done_rx] = platform::make_channel<int>();
    platform::spawn(ws.executor(), "socket send",
                    send_task(ws, std::move(rx), done_tx, std::move(pause)));
    platform::spawn(ws.executor(), "socket receive", receive(std::move(done_tx)));
    co_await done_rx.recv();
}

} // namespace

std::string opened_message(const std::string& client_id, platform::UtcTime started_at) {
    nlohmann::json msg = {
        {"data", {{"clientId", client_id}, {"startTimestamp", platform::rfc3339(started_at)}}},
        {"key", "opened"}};
    return msg.dump();
}

asio::awaitable<http::Response> main_ws(http::Request& req, AppState state) {
    if (auto refusal = http::check_websocket_upgrade(req))
        co_return *refusal;
    if (!subprotocol_is_secret(req, state))
        co_return http::Response::text(401, "Unauthorized");
    std::string protocol = state.secret;
    co_return http::accept_websocket(std::move(protocol),
                                     [state = std::move(state)](http::WebSocket ws) {
                                         return handle_main_socket(std::move(ws), state);
                                     });
}

asio::awaitable<void> handle_main_socket(http::WebSocket ws, AppState state) {
    std::string client_id = platform::uuid_v4();
    auto [tx, rx] = platform::make_channel<WsMessage>();
    {
        state.main_connections->map("handle_main_socket")
            .emplace(client_id, MainConn{client_id, std::move(tx)});
    }
    platform::out_line("[ws] main connection registered: clientId=" + client_id);

    // The page adds its message listener only once its connect call has resolved, a step
    // after the socket is open on our side; an "opened" sent at once could beat that listener
    // and be lost. The dashboard relies on this pause before its first message.
    asio::steady_timer pause(ws.executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::string opened = opened_message(client_id, state.started_at);
    co_await ws.send_text(opened);

    co_await run_socket_tasks(ws, std::move(rx), nullptr, [&](Sender<int> done) {
        return main_receive_task(ws, state, std::move(done));
    });

    state.main_connections->map("handle_main_socket").erase(client_id);
}

asio::awaitable<http::Response> session_ws(http::Request& req, AppState state) {
    std::string session_id = req.params["session_id"];
    if (auto refusal = http::check_websocket_upgrade(req))
        co_return *refusal;
    if (!subprotocol_is_secret(req, state))
        co_return http::Response::text(401, "Unauthorized");
    {
        if (!state.sessions->map("session_ws").count(session_id))
            co_return http::Response::text(404, "Session not found");
    }
    std::string protocol = state.secret;
    co_return http::accept_websocket(
        std::move(protocol),
        [state = std::move(state), session_id = std::move(session_id)](http::WebSocket ws) {
            return handle_session_socket(std::move(ws), session_id, state);
        });
}

asio::awaitable<void> handle_session_socket(http::WebSocket ws, std::string session_id,
                                            AppState state) {
    // The runs push from the runtime's thread, so a waiting send task writes their output in
    // the same turn as the read.
    auto [tx, rx] = platform::make_channel<WsMessage>(platform::Handoff::immediate);
    const auto channel = rx.channel_id();
    std::shared_ptr<OutputPause> pause;
    {
        auto& by_id = state.sessions->map("handle_session_socket");
        auto it = by_id.find(session_id);
        if (it != by_id.end()) {
            it->second.ws_tx = std::move(tx);
            if (!it->second.pause)
                it->second.pause = std::make_shared<OutputPause>();
            // Runs held up by an earlier socket's queue now write to this one.
            it->second.pause->wake();
            pause = it->second.pause;
        }
    }
    // A sender still here (the session is gone) goes now, which ends the send task.
    { auto unused = std::move(tx); }

    co_await run_socket_tasks(ws, std::move(rx), pause, [&](Sender<int> done) {
        return session_receive_task(ws, session_id, state, std::move(done));
    });

    // Detach only our own queue: a socket that took over since then keeps its output.
    auto& by_id = state.sessions->map("handle_session_socket");
    auto it = by_id.find(session_id);
    if (it != by_id.end() && it->second.ws_tx && it->second.ws_tx->channel_id() == channel) {
        it->second.ws_tx.reset();
        // Without a socket the output is dropped, so nothing holds the runs up any more.
        if (it->second.pause)
            it->second.pause->wake();
    }
}

} // namespace tarvex::server
