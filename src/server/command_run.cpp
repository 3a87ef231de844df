// One run on a pseudo-terminal: its child started, its output pumped to the session's socket,
// keystrokes and resizes passed in, and its finish told.

#include "server/command_run.hpp"

#include "platform/fd.hpp"
#include "platform/http/websocket_frame.hpp"
#include "platform/log.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "server/command_args.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tarvex::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 4096;
// Reads of one turn of the pump before the socket's task gets its turn: up to 32 KiB, one
// gathered send. Measured against 16: the shorter turn keeps the program's writes flowing
// while the send goes out, for more throughput at less CPU per byte.
constexpr std::size_t reads_per_turn = 8;
// Room in front of each read for its frame's header: 2 bytes below 126 bytes, else 4.
constexpr std::size_t header_room = 4;
// A frame this small is a keystroke's echo or the like; a busy terminal's reads are larger.
constexpr std::size_t lone_read = 256;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !platform::is_valid_utf8(v))
        return std::nullopt;
    return std::string(v);
}

std::optional<std::string> read_back(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    std::string s = std::move(text).str();
    if (!platform::is_valid_utf8(s))
        return std::nullopt;
    return s;
}

// One run's terminal, shared by the output pump and the input and resize tasks, all on
// the runtime's one thread.
struct RunIo {
    explicit RunIo(asio::any_io_executor ex) : master(ex) {}
    asio::posix::stream_descriptor master;
    bool closed = false;
};

// Returns how many messages (turns of the pump, among them) now wait on the session's socket.
std::size_t push_to_session(Table<SessionState>& sessions, const std::string& session_id,
                            WsMessage msg) {
    auto& by_id = sessions.map("push_to_session");
    auto it = by_id.find(session_id);
    if (it == by_id.end() || !it->second.ws_tx)
        return 0;
    it->second.ws_tx->push(std::move(msg));
    return it->second.ws_tx->queued();
}

// Joins the session's paused runs while a socket with an open queue is attached; the
// receiver's wait ends when the socket's send task has drained that queue to the low mark,
// or the socket or the session goes (then the output is dropped, as without a socket).
std::optional<platform::Receiver<bool>> pause_for_session(Table<SessionState>& sessions,
                                                          const std::string& session_id) {
    auto& by_id = sessions.map("pause_for_session");
    auto it = by_id.find(session_id);
    if (it == by_id.end() || !it->second.ws_tx || !it->second.pause ||
        !it->second.ws_tx->receiver_alive())
        return std::nullopt;
    auto [resume_tx, resume_rx] = platform::make_channel<bool>();
    it->second.pause->waiting.push_back(std::move(resume_tx));
    return std::move(resume_rx);
}

// Writes what the terminal takes now (its descriptor does not block); nullopt on failure.
std::optional<std::size_t> write_now(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return std::nullopt;
    }
    return done;
}

asio::awaitable<void> input_task(std::shared_ptr<RunIo> io, platform::Receiver<std::string> input) {
    while (auto bytes = co_await input.recv()) {
        if (io->closed)
            co_return;
        // A keystroke goes whole at once, and waiting on a write that is already done would
        // cost a turn of the event loop; only what the terminal cannot take yet waits.
        const auto done = write_now(io->master.native_handle(), *bytes);
        if (!done)
            co_return;
        if (*done == bytes->size())
            continue;
        auto [ec, n] = co_await asio::async_write(
            io->master, asio::buffer(bytes->data() + *done, bytes->size() - *done),
            tuple_awaitable);
        if (ec)
            co_return;
    }
    // The page's input is over for this run: a program still reading sees end of input, in
    // the end-of-file character its terminal has now.
    if (!io->closed) {
        const std::string end = platform::end_of_input(io->master.native_handle());
        co_await asio::async_write(io->master, asio::buffer(end), tuple_awaitable);
    }
}

asio::awaitable<void>
resize_task(std::shared_ptr<RunIo> io,
            platform::Receiver<std::pair<std::uint16_t, std::uint16_t>> sizes) {
    while (auto size = co_await sizes.recv())
        if (!io->closed)
            platform::set_terminal_size(io->master.native_handle(), {size->second, size->first});
}

// Fails, saying why, for a working directory that cannot be entered.
platform::Status enterable_directory(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return platform::Status::failure(platform::errno_text_with_code(errno));
    if (!S_ISDIR(st.st_mode))
        return platform::Status::failure(platform::errno_text_with_code(ENOTDIR));
    if (access(dir.c_str(), X_OK) != 0)
        return platform::Status::failure(platform::errno_text_with_code(errno));
    return platform::Status::success();
}

// The child's description lives only as long as the start.
platform::Result<int> start_child(const PreparedCommand& command, const platform::Pty& pty) {
    const bool login_shell = command.args.empty();
    platform::ChildSpec child;
    child.program = command.program.string();
    child.args = login_shell ? std::vector<std::string>{"-l"} : command.args;
    child.env = child_environment(login_shell);
    std::string cwd_name = "HOME";
    if (auto home = env_text("HOME"))
        child.cwd = *home;
    else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        child.cwd = pw->pw_dir;
        cwd_name = "home directory";
    }
    // The start itself would fail the same way, with a bare "No such file or directory" that
    // reads as if the program were missing.
    if (child.cwd)
        if (auto enterable = enterable_directory(*child.cwd); !enterable)
            return platform::Result<int>::failure(cwd_name + " " + *child.cwd +
                                                  " cannot be entered: " + enterable.error());
    return pty.spawn(child);
}

// Everything one run owns, handed to its coroutine in one piece.
struct Run {
    PreparedCommand command;
    std::shared_ptr<RunEnding> ending;
    platform::Receiver<std::string> input;
    platform::Receiver<std::pair<std::uint16_t, std::uint16_t>> sizes;
    asio::any_io_executor ex;
};

// A started run: its terminal and its child, both watched by the runtime.
struct Started {
    std::shared_ptr<RunIo> io;
    asio::posix::stream_descriptor child;
};

// What a run that cannot start calls its program: the empty name of an empty SHELL shows.
std::string program_label(const PreparedCommand& command) {
    const std::string name = command.program.string();
    return name.empty() ? "\"\"" : name;
}

// Opens the terminal, starts the child and the input and resize tasks. On failure the log
// line is written and the reason returned; the caller then ends the run as a failed one.
platform::Result<Started> start_run(Run& run) {
    using R = platform::Result<Started>;
    auto& [command, ending, input, sizes, ex] = run;
    auto pty = platform::Pty::open({24, 80});
    if (!pty) {
        platform::err_line("Failed to open PTY: " + pty.error());
        return R::failure("no terminal could be opened: " + pty.error());
    }
    auto pidfd = start_child(command, *pty);
    if (!pidfd) {
        platform::err_line("Failed to spawn PTY command: " + program_label(command) + ": " +
                           pidfd.error());
        return R::failure(pidfd.error());
    }

    // Both descriptors join the runtime's event loop now. A run that cannot watch them ends
    // here: the closed terminal hangs its child up, which is then collected elsewhere.
    Started started{std::make_shared<RunIo>(ex), asio::posix::stream_descriptor(ex)};
    const int master_fd = pty->release_master();
    boost::system::error_code ec;
    started.io->master.assign(master_fd, ec);
    if (ec)
        ::close(master_fd);
    else
        started.child.assign(*pidfd, ec);
    if (ec) {
        platform::err_line("Failed to clone PTY reader: " + ec.message());
        boost::system::error_code ignored;
        started.io->master.close(ignored);
        platform::reap_in_background(*pidfd);
        return R::failure("its terminal cannot be read: " + ec.message());
    }
    platform::spawn(ex, "terminal input", input_task(started.io, std::move(input)));
    platform::spawn(ex, "terminal resize", resize_task(started.io, std::move(sizes)));
    return started;
}

// One turn of the pump: reads until the terminal has nothing more or `reads_per_turn` are
// done, whatever their size (the terminal hands over at most 4095 bytes per fill of its
// buffer, so the size of a read tells nothing of what waits). Each read is framed in place as
// its own binary message of exactly the bytes read.
struct Turn {
    std::string frames;   // whole binary frames, back to back
    bool drained = false; // the terminal had nothing more, or the turn was a lone read
    bool ended = false;   // the output is over (or a read failed)
};

constexpr std::size_t slot_size = header_room + read_chunk;

// Reads once into `slot` behind the room for its header and frames it there; one below 126
// bytes moves down over the two bytes it does not need. Returns the frame's size, or 0 once
// the terminal is drained or its output over (the turn says which).
std::size_t read_framed(int master, char* slot, Turn& turn) {
    ssize_t n;
    do
        n = ::read(master, slot + header_room, read_chunk);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        turn.drained = true;
        return 0;
    }
    if (n <= 0) {
        turn.ended = true;
        return 0;
    }
    const auto size = static_cast<std::size_t>(n);
    const auto h = platform::http::frame_header(platform::http::opcode_binary, size);
    std::memcpy(slot, h.bytes.data(), h.size);
    if (h.size < header_room)
        std::memmove(slot + h.size, slot + header_room, size);
    return h.size + size;
}

Turn read_turn(int master) {
    Turn turn;
    // The first read goes through the thread's own buffer, so that a keystroke's echo or a
    // prompt costs its own size: a thousand shells echoing at once would otherwise each leave
    // a whole turn's room behind in the heap.
    thread_local std::array<char, slot_size> first;
    const std::size_t framed = read_framed(master, first.data(), turn);
    if (framed == 0)
        return turn;
    // A turn that starts with a read this small (a keystroke's echo) ends with it, and the
    // pump then waits without the read that would find the terminal empty: the wait re-arms
    // the descriptor, which reports bytes already there.
    if (framed < lone_read) {
        turn.frames.assign(first.data(), framed);
        turn.drained = true;
        return turn;
    }
    turn.frames.reserve(reads_per_turn * slot_size);
    turn.frames.assign(first.data(), framed);
    for (std::size_t reads = 1; reads < reads_per_turn; ++reads) {
        const std::size_t used = turn.frames.size();
        turn.frames.resize(used + slot_size);
        const std::size_t more = read_framed(master, turn.frames.data() + used, turn);
        turn.frames.resize(used + more);
        if (more == 0)
            break;
    }
    return turn;
}

// Each turn's reads go to the session's socket in one piece, and its task sends them with
// one write. Only a drained terminal is awaited: a wait re-arms the descriptor in the
// kernel, which cost as much as a read. A waiting run holds no buffer.
asio::awaitable<void> pump_output(RunIo& io, Table<SessionState>& sessions,
                                  const std::string& session_id) {
    for (;;) {
        Turn turn = read_turn(io.master.native_handle());
        const bool drained = turn.drained, ended = turn.ended;
        if (!turn.frames.empty()) {
            const std::size_t waiting =
                push_to_session(sessions, session_id, WsMessage::framed(std::move(turn.frames)));
            if (waiting >= queue_high)
                if (auto resumed = pause_for_session(sessions, session_id)) {
                    auto resuming = resumed->recv();
                    co_await std::move(resuming);
                }
        }
        if (ended)
            co_return;
        if (!drained) {
            // The socket's task sends this turn before the next is read, so output flows
            // through instead of piling up in the queue.
            co_await asio::post(io.master.get_executor(), tuple_awaitable);
            continue;
        }
        auto [ec] = co_await io.master.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  tuple_awaitable);
        if (ec)
            co_return;
    }
}

// The end of every run, also of one that never started (the page has had its 204 and
// waits for this): the end text, the close, the read-back, the finish and the removal.
asio::awaitable<void> announce_end(Run& run, bool success, bool ran) {
    auto& command = run.command;
    auto& [session_id, sessions, main_tx, temp_dir, finished] = *run.ending;
    const int code = success ? 0 : 1;
    push_to_session(
        *sessions, session_id,
        WsMessage::text("\x1b[34mSession ended exit code " + std::to_string(code) + "\x1b[0m"));
    // The page's terminal writes the end text from its message listener, while the close
    // goes to its close handler, which takes the terminal view down; closing right behind the
    // text could reach the page first and the text would never show. The pause lets it land.
    asio::steady_timer pause(run.ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(tuple_awaitable);
    push_to_session(*sessions, session_id, WsMessage::close());

    // A program that never ran changed nothing: its file still holds what was handed over.
    std::optional<std::string> updated;
    if (ran && command.read_back && command.temp_dir)
        updated = read_back(*command.temp_dir / "tarvex.jsonc");
    send_finish(main_tx, session_id, success, updated);
    finished = true;
    remove_run_dir(temp_dir);
}

// Once the output is over: the exit, then the end.
asio::awaitable<void> end_run(Run& run, asio::posix::stream_descriptor& child) {
    // An exit that cannot be collected now counts as a failed wait; the child is then
    // collected on a thread of its own, never by blocking the runtime.
    auto [wait_error] =
        co_await child.async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable);
    std::optional<platform::ChildExit> exit;
    if (!wait_error)
        exit = platform::reap_pidfd(child.native_handle());
    if (!exit)
        platform::reap_in_background(child.release());
    const bool success = exit && exit->exited && exit->code == 0;
    co_await announce_end(run, success, true);
}

// Split in three so that a long-running run's frame holds only what its output loop needs:
// a thousand idle terminals each keep this frame for as long as they run.
asio::awaitable<void> run_command(Run run) {
    auto started = start_run(run);
    if (!started) {
        // The page's terminal shows why, ahead of the end text that closes it.
        push_to_session(*run.ending->sessions, run.ending->session_id,
                        WsMessage::binary("Could not start " + program_label(run.command) + ": " +
                                          started.error() + "\r\n"));
        auto failing = announce_end(run, false, false);
        co_await std::move(failing);
        co_return;
    }
    auto pumping = pump_output(*started->io, *run.ending->sessions, run.ending->session_id);
    co_await std::move(pumping);
    auto ending = end_run(run, started->child);
    co_await std::move(ending);
    started->io->closed = true;
    boost::system::error_code ignored;
    started->io->master.close(ignored);
}

} // namespace

fs::path terminal_shell() {
    auto shell = env_text("SHELL");
    return shell ? fs::path(*shell) : fs::path("/bin/zsh");
}

std::vector<std::pair<std::string, std::string>> child_environment(bool login_shell) {
    std::vector<std::pair<std::string, std::string>> env;
    if (auto home = env_text("HOME"))
        env.emplace_back("HOME", *home);
    std::string path = env_text("PATH").value_or("");
    if (path.find("/usr/local/bin") == std::string::npos)
        path = "/usr/local/bin:" + path;
    env.emplace_back("PATH", path);
    env.emplace_back("TERM", "xterm-color");
    if (login_shell)
        env.emplace_back("PROMPT_EOL_MARK", "");
    env.emplace_back("FORCE_COLOR", "1");
    return env;
}

std::string finish_message(const std::string& session_id, bool success,
                           const std::optional<std::string>& updated) {
    json data = json::object();
    if (updated)
        data["updated"] = *updated;
    json msg = {{"data", std::move(data)}, {"key", "finish:" + session_id}, {"success", success}};
    return msg.dump();
}

void send_finish(const WsSender& main_tx, const std::string& session_id, bool success,
                 const std::optional<std::string>& updated) {
    main_tx.push(WsMessage::text(finish_message(session_id, success, updated)));
}

void spawn_pty_command(PreparedCommand command, std::string session_id, AppState state,
                       WsSender main_tx) {
    platform::require_runtime_thread("spawn_pty_command");
    // A keystroke goes to the terminal inside the socket's read, before anything else runs.
    auto [input_tx, input_rx] = platform::make_channel<std::string>(platform::Handoff::immediate);
    auto [resize_tx, resize_rx] = platform::make_channel<std::pair<std::uint16_t, std::uint16_t>>();
    {
        auto& by_id = state.sessions->map("spawn_pty_command");
        auto it = by_id.find(session_id);
        if (it != by_id.end()) {
            // Replacing the senders closes the queues of an earlier run in this session.
            it->second.input_tx = std::move(input_tx);
            it->second.resize_tx = std::move(resize_tx);
        }
    }
    auto ex = platform::runtime_executor();
    auto ending = std::make_shared<RunEnding>(
        RunEnding{std::move(session_id), state.sessions, std::move(main_tx), command.temp_dir});
    Run run{std::move(command), ending, std::move(input_rx), std::move(resize_rx), ex};
    spawn_run(ex, std::move(ending), run_command(std::move(run)));
}

void spawn_run(asio::any_io_executor ex, std::shared_ptr<RunEnding> ending,
               asio::awaitable<void> task) {
    // A run cut short by an exception still ends for the page, which waits for the finish,
    // and leaves no configuration behind.
    auto on_escape = [ending] {
        if (ending->finished)
            return;
        ending->finished = true;
        remove_run_dir(ending->temp_dir);
        push_to_session(*ending->sessions, ending->session_id, WsMessage::close());
        send_finish(ending->main_tx, ending->session_id, false, std::nullopt);
    };
    platform::spawn(std::move(ex), "command run in session " + ending->session_id, std::move(task),
                    std::move(on_escape));
}

} // namespace tarvex::server
