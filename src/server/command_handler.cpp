#include "server/command_handler.hpp"

#include "platform/exit_hooks.hpp"
#include "platform/http/json_body.hpp"
#include "platform/log.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace tarvex::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 4096;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !platform::is_valid_utf8(v))
        return std::nullopt;
    return std::string(v);
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

fs::path terminal_shell() {
    auto shell = env_text("SHELL");
    return shell ? fs::path(*shell) : fs::path("/bin/zsh");
}

// Every run directory that exists now. They hold the page's configuration (with its
// sensitive values when the page asked for them), so an ending process removes them too,
// whichever way it ends, and makes no new one once it has.
struct LiveDirs {
    std::mutex mutex;
    std::set<fs::path> dirs;
    bool closed = false;
};

// Never destroyed: the exit hook may run while the process ends.
LiveDirs& live_dirs() {
    static LiveDirs* dirs = new LiveDirs;
    return *dirs;
}

void remove_live_dirs() {
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    for (const auto& dir : live.dirs) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    live.dirs.clear();
}

// False once the process is ending.
bool register_dir(const fs::path& dir) {
    static const bool hooked = (platform::add_exit_hook(remove_live_dirs), true);
    (void)hooked;
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    if (live.closed)
        return false;
    live.dirs.insert(dir);
    return true;
}

void remove_dir(const std::optional<fs::path>& dir) {
    if (!dir)
        return;
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
    live.dirs.erase(*dir);
}

platform::Result<fs::path> make_temp_dir() {
    using R = platform::Result<fs::path>;
    // The system's temporary directory, made when it is missing; a failure to make it shows
    // up as the failure to make the run's directory inside it.
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    std::error_code ignored;
    fs::create_directories(base, ignored);
    fs::path dir = base / ("tarvex-" + platform::uuid_v4());
    // Created owner-only in one step, so the configuration is never readable by others.
    if (mkdir(dir.c_str(), 0700) != 0)
        return R::failure("failed to create temp dir: " + errno_text(errno));
    if (chmod(dir.c_str(), 0700) != 0) {
        const int err = errno;
        rmdir(dir.c_str());
        return R::failure("failed to create temp dir: " + errno_text(err));
    }
    if (!register_dir(dir)) {
        rmdir(dir.c_str());
        return R::failure("failed to create temp dir: the application is exiting");
    }
    return dir;
}

std::optional<std::string> write_file(const fs::path& file, const std::string& content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_text(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return errno_text(errno);
    return std::nullopt;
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

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One run's terminal, shared by the output pump and the input and resize tasks, all on
// the runtime's one thread.
struct RunIo {
    explicit RunIo(asio::any_io_executor ex) : master(ex) {}
    asio::posix::stream_descriptor master;
    bool closed = false;
};

// Returns how many messages now wait on the session's socket.
std::size_t push_to_session(Table<SessionState>& sessions, const std::string& session_id,
                            WsMessage msg) {
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(session_id);
    if (it == sessions.map.end() || !it->second.ws_tx)
        return 0;
    it->second.ws_tx->push(std::move(msg));
    return it->second.ws_tx->queued();
}

// Joins the session's paused runs while a socket with an open queue is attached; the
// receiver's wait ends when the socket's send task has drained that queue to the low mark,
// or the socket or the session goes (then the output is dropped, as without a socket).
std::optional<platform::Receiver<bool>> pause_for_session(Table<SessionState>& sessions,
                                                          const std::string& session_id) {
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(session_id);
    if (it == sessions.map.end() || !it->second.ws_tx || !it->second.pause ||
        !it->second.ws_tx->receiver_alive())
        return std::nullopt;
    auto [resume_tx, resume_rx] = platform::make_channel<bool>();
    it->second.pause->waiting.push_back(std::move(resume_tx));
    return std::move(resume_rx);
}

asio::awaitable<void> input_task(std::shared_ptr<RunIo> io, platform::Receiver<std::string> input) {
    while (auto bytes = co_await input.recv()) {
        if (io->closed)
            co_return;
        auto [ec, n] =
            co_await asio::async_write(io->master, asio::buffer(*bytes), tuple_awaitable);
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

// Why a working directory cannot be entered, if it cannot.
std::optional<std::string> unusable_directory(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return errno_text(errno);
    if (!S_ISDIR(st.st_mode))
        return errno_text(ENOTDIR);
    if (access(dir.c_str(), X_OK) != 0)
        return errno_text(errno);
    return std::nullopt;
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
        if (auto problem = unusable_directory(*child.cwd))
            return platform::Result<int>::failure(cwd_name + " " + *child.cwd +
                                                  " cannot be entered: " + *problem);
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

// Opens the terminal, starts the child and the input and resize tasks. On failure the log
// line is written; the caller then ends the run as a failed one.
std::optional<Started> start_run(Run& run) {
    auto& [command, ending, input, sizes, ex] = run;
    auto pty = platform::Pty::open({24, 80});
    if (!pty) {
        platform::err_line("Failed to open PTY: " + pty.error());
        return std::nullopt;
    }
    auto pidfd = start_child(command, *pty);
    if (!pidfd) {
        platform::err_line("Failed to spawn PTY command: " + pidfd.error());
        return std::nullopt;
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
        return std::nullopt;
    }
    platform::spawn(ex, "terminal input", input_task(started.io, std::move(input)));
    platform::spawn(ex, "terminal resize", resize_task(started.io, std::move(sizes)));
    return started;
}

// Every read becomes one message of exactly the bytes read. A waiting run holds no buffer:
// reads go through the thread's own. The terminal is read until it has nothing more, and
// only then is readiness awaited: a wait re-arms the descriptor in the kernel, which cost as
// much as the read itself when it came after every short read of a busy terminal.
asio::awaitable<void> pump_output(RunIo& io, Table<SessionState>& sessions,
                                  const std::string& session_id) {
    for (;;) {
        thread_local std::array<char, read_chunk> buffer;
        ssize_t n = ::read(io.master.native_handle(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await io.master.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      tuple_awaitable);
            if (ec)
                co_return;
            continue;
        }
        if (n <= 0)
            co_return;
        const std::size_t waiting = push_to_session(
            sessions, session_id,
            WsMessage::binary(std::string(buffer.data(), static_cast<std::size_t>(n))));
        if (waiting >= queue_high)
            if (auto resumed = pause_for_session(sessions, session_id)) {
                auto resuming = resumed->recv();
                co_await std::move(resuming);
            }
        // The socket's task sends this chunk before the next read, so output flows through
        // instead of piling up in the queue.
        co_await asio::post(io.master.get_executor(), tuple_awaitable);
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
    remove_dir(temp_dir);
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

std::optional<std::uint16_t> as_u16(const json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::int64_t>());
    return std::nullopt;
}

platform::Result<std::uint16_t, http::Response> u16_field(const json& v, std::string_view key) {
    using R = platform::Result<std::uint16_t, http::Response>;
    if (auto n = as_u16(v))
        return *n;
    if (v.is_number_integer())
        return R::failure(http::json_unprocessable(std::string(key) + ": invalid value: integer `" +
                                                   v.dump() + "`, expected u16"));
    return R::failure(http::json_type_error(key, v, "u16"));
}

// {"cols","rows"} or the two-element array [cols, rows].
platform::Result<std::pair<std::uint16_t, std::uint16_t>, http::Response>
resize_body(const http::JsonBody& body) {
    using R = platform::Result<std::pair<std::uint16_t, std::uint16_t>, http::Response>;
    if (body.value.is_array()) {
        if (body.value.size() != 2)
            return R::failure(
                http::json_unprocessable("invalid length " + std::to_string(body.value.size()) +
                                         ", expected struct ResizeBody with 2 elements"));
        auto cols = u16_field(body.value[0], "cols");
        if (!cols)
            return R::failure(std::move(cols.error()));
        auto rows = u16_field(body.value[1], "rows");
        if (!rows)
            return R::failure(std::move(rows.error()));
        return std::pair{*cols, *rows};
    }
    std::uint16_t out[2];
    const char* keys[2] = {"cols", "rows"};
    for (int i = 0; i < 2; ++i) {
        auto member = http::json_member(body, keys[i], "ResizeBody");
        if (!member)
            return R::failure(std::move(member.error()));
        auto n = u16_field(**member, keys[i]);
        if (!n)
            return R::failure(std::move(n.error()));
        out[i] = *n;
    }
    return std::pair{out[0], out[1]};
}

} // namespace

std::string pretty_config(const json& config) {
    return config.dump(2);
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

platform::Result<CommandArgs> build_args_with_tempfile(const std::string& command,
                                                       const json& body) {
    using R = platform::Result<CommandArgs>;
    auto member = [&](const char* key) -> const json* {
        if (!body.is_object())
            return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    if (command == "test")
        return CommandArgs{{"test"}, std::nullopt, false};

    const json* config = nullptr;
    if (command != "init") {
        config = member("config");
        if (!config)
            return R::failure("missing 'config' in body for command '" + command + "'");
    }
    auto dir = make_temp_dir();
    if (!dir)
        return R::failure(dir.error());
    const fs::path file = *dir / "tarvex.jsonc";
    std::string content = "[]";
    if (config) {
        try {
            content = pretty_config(*config);
        } catch (const std::exception& e) {
            remove_dir(*dir);
            return R::failure(std::string("failed to serialize config: ") + e.what());
        }
    }
    if (auto error = write_file(file, content)) {
        remove_dir(*dir);
        return R::failure("failed to write temp config: " + *error);
    }
    const std::string file_text = platform::utf8_lossy(file.native());

    CommandArgs out{{command}, *dir, false};
    if (command == "init") {
        out.args.insert(out.args.end(), {"-p", file_text, "--skipBanner"});
        if (const json* s = member("includeSensitive"); s && s->is_boolean() && s->get<bool>())
            out.args.push_back("--includeSensitive");
        out.read_back = true;
        return out;
    }
    if (command == "import" || command == "refresh") {
        const json* type = member("type");
        const json* types = member("resourceTypes");
        if (type && type->is_string() &&
            ends_with(type->get_ref<const std::string&>(), "_specific") && types &&
            types->is_array())
            for (const auto& t : *types)
                if (t.is_string())
                    out.args.push_back(t.get<std::string>());
        if (command == "import")
            out.args.push_back("--updateExisting");
        out.read_back = true;
    }
    out.args.insert(out.args.end(), {"-p", file_text});
    return out;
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
    auto [input_tx, input_rx] = platform::make_channel<std::string>();
    auto [resize_tx, resize_rx] = platform::make_channel<std::pair<std::uint16_t, std::uint16_t>>();
    {
        std::lock_guard lock(state.sessions->mutex);
        auto it = state.sessions->map.find(session_id);
        if (it != state.sessions->map.end()) {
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
        remove_dir(ending->temp_dir);
        push_to_session(*ending->sessions, ending->session_id, WsMessage::close());
        send_finish(ending->main_tx, ending->session_id, false, std::nullopt);
    };
    platform::spawn(std::move(ex), "command run in session " + ending->session_id, std::move(task),
                    std::move(on_escape));
}

asio::awaitable<http::Response> start_command(AppState state, http::Request& req) {
    const std::string command = req.params["command"];
    const std::string session_id = req.params["session_id"];
    auto body = http::json_body(req);
    if (!body)
        co_return std::move(body.error());
    platform::out_line("[command] start_command: command=" + platform::escape_for_log(command) +
                       ", session_id=" + platform::escape_for_log(session_id));

    std::string client_id;
    {
        std::lock_guard lock(state.sessions->mutex);
        auto it = state.sessions->map.find(session_id);
        if (it != state.sessions->map.end())
            client_id = it->second.client_id;
        else {
            platform::out_line("[command] session not found: " +
                               platform::escape_for_log(session_id));
            co_return http::Response::text(404, "Session not found");
        }
    }
    WsSender main_tx;
    {
        std::lock_guard lock(state.main_connections->mutex);
        auto it = state.main_connections->map.find(client_id);
        if (it != state.main_connections->map.end())
            main_tx = it->second.tx;
        else {
            platform::out_line("[command] client not connected: " +
                               platform::escape_for_log(client_id));
            co_return http::Response::text(400, "Client not connected");
        }
    }

    PreparedCommand prepared;
    if (command == "terminal") {
        prepared.program = terminal_shell();
    } else {
        auto built = build_args_with_tempfile(command, body->value);
        if (!built) {
            platform::err_line("[command] failed to prepare command: " + built.error());
            co_return http::Response::text(500, built.error());
        }
        prepared = {state.cli_path, std::move(built->args), std::move(built->temp_dir),
                    built->read_back};
    }
    spawn_pty_command(std::move(prepared), session_id, state, std::move(main_tx));
    co_return http::Response::empty(204);
}

asio::awaitable<http::Response> resize_pty(AppState state, http::Request& req) {
    const std::string session_id = req.params["session_id"];
    auto body = http::json_body(req);
    if (!body)
        co_return std::move(body.error());
    auto size = resize_body(*body);
    if (!size)
        co_return std::move(size.error());
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->map.find(session_id);
    if (it == state.sessions->map.end())
        co_return http::Response::text(404, "Session not found");
    if (it->second.resize_tx)
        it->second.resize_tx->push(*size);
    co_return http::Response::empty(204);
}

} // namespace tarvex::server
