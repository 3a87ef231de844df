#pragma once

#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/http/websocket.hpp"
#include "platform/runtime.hpp"
#include "shell/app_handle.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex::server {

// One WebSocket message queued for sending.
struct WsMessage {
    using Kind = platform::http::WsMessageKind;
    Kind kind = Kind::Text;
    std::string data; // text, bytes, framed messages, ping/pong payload, or the close reason
    std::optional<std::uint16_t> close_code;

    static WsMessage text(std::string s) { return {Kind::Text, std::move(s), {}}; }
    static WsMessage binary(std::string b) { return {Kind::Binary, std::move(b), {}}; }
    // Binary messages already framed, back to back (see WsMessageKind::Framed).
    static WsMessage framed(std::string f) { return {Kind::Framed, std::move(f), {}}; }
    static WsMessage close() { return {Kind::Close, {}, {}}; }
};

using WsSender = platform::Sender<WsMessage>;
// Raw bytes for the terminal's input.
using InputSender = platform::Sender<std::string>;
// (columns, rows)
using ResizeSender = platform::Sender<std::pair<std::uint16_t, std::uint16_t>>;

// Output a session socket may have waiting before its run stops reading the terminal: a page
// that reads slowly or not at all then holds up the program, as a paused terminal would,
// instead of the server's memory growing without end. The socket's send task wakes the run
// once the queue is down to the low mark. A run queues one turn of its pump at a time: at
// most 8 messages of at most 4096 bytes, so at most 256 messages wait.
constexpr std::size_t queue_high = 32;
constexpr std::size_t queue_low = 8;

// The runs of a session that stopped reading their terminals because its socket's queue is
// full. Each waits on a channel of its own; dropping the sender wakes it. Touched only on the
// runtime thread.
struct OutputPause {
    std::vector<platform::Sender<bool>> waiting;

    void wake() {
        platform::require_runtime_thread("OutputPause::wake");
        waiting.clear();
    }
};

struct MainConn {
    std::string client_id;
    WsSender tx;
};

struct SessionState {
    std::string client_id;
    std::optional<WsSender> ws_tx;
    std::optional<InputSender> input_tx;
    std::optional<ResizeSender> resize_tx;
    // Made when a socket first attaches; shared with that socket's send task.
    std::shared_ptr<OutputPause> pause;
};

// A table shared by every copy of the state. The server, its sockets and its runs are all
// tasks on the runtime's one thread, so the tables take no lock (as OutputPause above): the
// one way to a table checks that thread, in every build.
template <class V> class Table {
  public:
    std::unordered_map<std::string, V>& map(const char* what) {
        platform::require_runtime_thread(what);
        return map_;
    }

  private:
    std::unordered_map<std::string, V> map_;
};

struct AppState {
    std::string secret;
    std::filesystem::path cli_path;
    std::shared_ptr<Table<MainConn>> main_connections = std::make_shared<Table<MainConn>>();
    std::shared_ptr<Table<SessionState>> sessions = std::make_shared<Table<SessionState>>();
    shell::AppHandle app_handle;
    platform::UtcTime started_at;
};

} // namespace tarvex::server
