// The private display server a GUI test runs under: Xvfb or a headless Wayland compositor.

#include "support/display_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarvex::test {

namespace fs = std::filesystem;

DisplayBackend display_backend() {
    const char* wanted = std::getenv("TARVEX_TEST_DISPLAY");
    return wanted && std::strcmp(wanted, "wayland") == 0 ? DisplayBackend::wayland
                                                         : DisplayBackend::x11;
}

namespace {

// weston has no ready signal: it listens once a client can connect.
bool accepts(const fs::path& socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

DisplayServer::DisplayServer(DisplayBackend backend, int scale) : backend_(backend) {
    if (backend == DisplayBackend::x11) {
        x_ = std::make_unique<XServer>();
        x_display_ = x_->display();
        env_ = {{"DISPLAY", x_display_}, {"GDK_BACKEND", "x11"}};
        unset_ = {"WAYLAND_DISPLAY"};
        return;
    }
    // A runtime directory of its own (0700, as the protocol's clients insist), so the
    // compositor's socket and lock never meet another test's.
    std::string pattern = (fs::temp_directory_path() / "tarvex-wayland-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    runtime_dir_ = pattern;
    const std::string socket_name = "wayland-tarvex";
    // One output of 1600 x 1000 pixels, as Xvfb's screen; at scale 2 that is 800 x 500 in
    // the compositor's units.
    scale = std::max(scale, 1);
    const fs::path config = runtime_dir_ / "weston.ini";
    std::ofstream(config) << "[output]\nname=headless\nscale=" << scale << "\n";
    compositor_ = std::make_unique<Process>(
        "/usr/bin/weston",
        std::vector<std::string>{"--config=" + config.string(), "--backend=headless-backend.so",
                                 "--socket=" + socket_name, "--idle-time=0",
                                 "--width=" + std::to_string(1600 / scale),
                                 "--height=" + std::to_string(1000 / scale)},
        Process::Options{{{"XDG_RUNTIME_DIR", runtime_dir_.string()}}},
        std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
    const fs::path socket_path = socket_ = runtime_dir_ / socket_name;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(socket_path)) {
        if (compositor_->wait(std::chrono::milliseconds(0)) ||
            std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("weston did not start: " + compositor_->err());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // By name, not full path: WebKit's sandbox finds the socket to bind under the runtime
    // directory.
    env_ = {{"WAYLAND_DISPLAY", socket_name},
            {"XDG_RUNTIME_DIR", runtime_dir_.string()},
            {"GDK_BACKEND", "wayland"}};
    unset_ = {"DISPLAY"};
}

DisplayServer::~DisplayServer() {
    compositor_.reset();
    x_.reset();
    if (!runtime_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(runtime_dir_, ec);
    }
}

} // namespace tarvex::test
