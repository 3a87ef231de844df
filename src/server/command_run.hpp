#pragma once

#include "server/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::server {

// A command ready to run: what the start request turned into.
struct PreparedCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> temp_dir; // holds "tarvex.jsonc"; removed after the run
    bool read_back = false;
};

// What ends a run whatever happens to it: the finish on the client's main socket and the
// removal of its directory. Touched only on the runtime thread.
struct RunEnding {
    std::string session_id;
    std::shared_ptr<Table<SessionState>> sessions;
    WsSender main_tx;
    std::optional<std::filesystem::path> temp_dir;
    bool finished = false; // the finish has been sent
};

// Starts a run's coroutine on `ex`. Should an exception escape it before its finish, it is
// logged, and the session's socket is closed, a failed finish sent and the directory removed.
void spawn_run(boost::asio::any_io_executor ex, std::shared_ptr<RunEnding> ending,
               boost::asio::awaitable<void> task);

// Wires the session to a new run and starts it; returns without waiting for the command.
// On the runtime thread.
void spawn_pty_command(PreparedCommand command, std::string session_id, AppState state,
                       WsSender main_tx);

// The end-of-run message on the client's main socket.
std::string finish_message(const std::string& session_id, bool success,
                           const std::optional<std::string>& updated);
void send_finish(const WsSender& main_tx, const std::string& session_id, bool success,
                 const std::optional<std::string>& updated);

// The environment a run's child gets on top of ours.
std::vector<std::pair<std::string, std::string>> child_environment(bool login_shell);

// The user's shell for "terminal".
std::filesystem::path terminal_shell();

} // namespace tarvex::server
