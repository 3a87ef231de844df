#pragma once

#include "support/process.hpp"
#include "support/x_server.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

enum class DisplayBackend { x11, wayland };

// The display server the GUI tests run under: TARVEX_TEST_DISPLAY=wayland picks a headless
// Wayland compositor, anything else (or nothing) Xvfb. CTest sets it per run.
DisplayBackend display_backend();
inline bool on_wayland() {
    return display_backend() == DisplayBackend::wayland;
}

// A private display server for one application, either a private Xvfb or a private headless
// weston, so the application runs under GTK's X11 or Wayland backend and no other.
class DisplayServer {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    DisplayServer() : DisplayServer(display_backend()) {}
    // Under Wayland, scale is the output's (as GDK_SCALE is under X11, where it is the
    // application's own setting and this one is ignored).
    explicit DisplayServer(DisplayBackend backend, int scale = 1);
    ~DisplayServer();
    DisplayServer(const DisplayServer&) = delete;

    DisplayBackend backend() const { return backend_; }
    // The variables that point an application at this server.
    const Env& env() const { return env_; }
    // The variables an application must not inherit: the other backend's display.
    const std::vector<std::string>& unset() const { return unset_; }
    // The X display's name; empty under Wayland.
    const std::string& x_display() const { return x_display_; }
    // The compositor's socket; empty under X11.
    const std::filesystem::path& wayland_socket() const { return socket_; }

  private:
    DisplayBackend backend_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<Process> compositor_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path socket_;
    Env env_;
    std::vector<std::string> unset_;
    std::string x_display_;
};

} // namespace tarvex::test
