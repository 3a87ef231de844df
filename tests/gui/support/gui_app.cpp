#include "support/gui_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tarvex::test {

namespace fs = std::filesystem;
using nlohmann::json;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarvex-gui-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Under Wayland the scale a run asks for is the compositor's output's.
int scale_asked(const GuiApp::Env& env) {
    for (const auto& [name, value] : env)
        if (name == "GDK_SCALE")
            return std::atoi(value.c_str());
    return 1;
}

} // namespace

GuiApp::GuiApp(const std::string& binary, const fs::path& home, Env env,
               std::vector<std::string> args)
    : display_(display_backend(), scale_asked(env)) {
    // An application that died must fail the test with its messages, not end the test
    // process on the first write to the control channel.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    fd_ = fds[0];
    Env full = display_.env();
    full.insert(full.end(), {{"HOME", home.string()},
                             {"XDG_DATA_HOME", (home / ".local/share").string()},
                             {"XDG_CACHE_HOME", (home / ".cache").string()},
                             {"XDG_CONFIG_HOME", (home / ".config").string()},
                             {"PATH", "/usr/bin:/bin"},
                             {"TARVEX_TEST_CONTROL_FD", std::to_string(fds[1])}});
    full.insert(full.end(), env.begin(), env.end());
    // A Wayland client finds its compositor in its runtime directory, and WebKit's sandbox
    // gives the web process the socket from there only: a run without one gets one that holds
    // the socket and nothing else (no session bus, no portal).
    for (auto& [name, value] : full) {
        if (name != "XDG_RUNTIME_DIR" || !value.empty() ||
            display_.backend() != DisplayBackend::wayland)
            continue;
        std::string pattern = (fs::temp_directory_path() / "tarvex-runtime-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        bare_runtime_dir_ = pattern;
        const fs::path socket = display_.wayland_socket();
        if (link(socket.c_str(), (bare_runtime_dir_ / socket.filename()).c_str()) != 0)
            throw std::runtime_error("cannot link the compositor's socket");
        value = bare_runtime_dir_.string();
    }
    process_ =
        std::make_unique<Process>(binary, args, Process::Options{full, fds[1]}, display_.unset());
    close(fds[1]);
    if (auto line = read_line(std::chrono::seconds(60)))
        hello_ = *line;
}

GuiApp::~GuiApp() {
    process_->wait(std::chrono::milliseconds(0));
    // A GLib critical is a misuse of GTK or WebKit, a runtime error one of the sanitizers'
    // findings: either fails the test even when everything else looked right.
    const std::string err = process_->err();
    // Except what the sandboxed web process says of itself: none of this program's code runs
    // there, and on loaded machines it reports its own troubles (a lost accessibility bus, an
    // occasional g_object_ref of a gone object) that no test here can cause or mend.
    constexpr auto npos = std::string::npos;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("(WebKitWebProcess:", 0) == 0)
            continue;
        // weston's headless backend offers no seat at all, which no desktop session lacks;
        // GTK itself then asks the missing seat for its keyboard and pointer (on focus
        // changes, centring a window). This program's own uses check for the seat.
        if (display_.backend() == DisplayBackend::wayland &&
            (line.find("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)'") != npos ||
             line.find("gdk_seat_get_pointer: assertion 'GDK_IS_SEAT (seat)'") != npos ||
             line.find("gdk_device_get_position_double: assertion 'GDK_IS_DEVICE") != npos))
            continue;
        for (const char* sign : {"CRITICAL **", "runtime error:", "Sanitizer"})
            if (line.find(sign) != std::string::npos) {
                ADD_FAILURE() << "the application reported: " << err;
                break;
            }
    }
    process_.reset();
    if (fd_ >= 0)
        close(fd_);
    if (!bare_runtime_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(bare_runtime_dir_, ec);
    }
}

std::optional<json> GuiApp::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            json line = json::parse(buffer_.substr(0, nl), nullptr, false);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

json GuiApp::request(json op, std::chrono::milliseconds limit) {
    int id = next_id_++;
    op["id"] = id;
    std::string line = op.dump() + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return {{"ok", false}, {"error", "application gone"}};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto answer = read_line(left);
        if (!answer)
            break;
        if (answer->value("id", 0) == id)
            return *answer;
    }
    return {{"ok", false}, {"error", "timeout"}};
}

json GuiApp::windows() {
    return request({{"op", "windows"}}).value("windows", json::array());
}

std::optional<json> GuiApp::window(const std::string& label) {
    for (const auto& w : windows())
        if (w.value("label", "") == label)
            return w;
    return std::nullopt;
}

json GuiApp::eval(const std::string& label, const std::string& script) {
    return request({{"op", "eval"}, {"label", label}, {"script", script}});
}

void GuiApp::navigate(const std::string& label, const std::string& url) {
    // Later, so the evaluation is answered before its document goes.
    eval(label, "setTimeout(function () { location.href = " + json(url).dump() + "; }, 0);");
}

json GuiApp::value(const std::string& label, const std::string& script) {
    json answer = eval(label, script);
    if (!answer.value("ok", false))
        return {{"exception", answer.value("error", "")}};
    return answer["value"];
}

} // namespace tarvex::test
