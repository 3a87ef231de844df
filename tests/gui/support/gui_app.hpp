#pragma once

#include "support/display_server.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::test {

// Keys and pointer presses are injected through XTest. The Wayland run's headless weston
// has neither a seat nor a virtual-keyboard protocol, and sway, which has both, refuses to
// run as root: tests that need them run under X11 only.
#define SKIP_WITHOUT_INPUT_INJECTION()                                                             \
    do {                                                                                           \
        if (::tarvex::test::on_wayland())                                                          \
            GTEST_SKIP() << "injects keys or the pointer through XTest; the headless weston "      \
                            "of the Wayland run has no seat to inject them into";                  \
    } while (0)

// Until pred holds, with room for a machine busy with many web processes at once.
template <class Pred>
bool until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually(std::move(pred), limit);
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// An application under test (the test launcher or the shell host) on its own display server
// (Xvfb, or a headless Wayland compositor when the run asks for one),
// with a temporary HOME, driven through its control channel.
class GuiApp {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    GuiApp(const std::string& binary, const std::filesystem::path& home, Env env = {},
           std::vector<std::string> args = {});
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;

    // The first line the application sent: {"event":"started", ...}.
    const nlohmann::json& hello() const { return hello_; }
    bool started() const { return !hello_.is_null(); }

    // One request and its answer; {"ok":false,"error":"timeout"} when none comes.
    nlohmann::json request(nlohmann::json op,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

    nlohmann::json windows();
    std::optional<nlohmann::json> window(const std::string& label);
    // The script is the body of an async function in the page: it may await and return.
    nlohmann::json eval(const std::string& label, const std::string& script);
    // The value, or a JSON object {"exception": text} when the script threw.
    nlohmann::json value(const std::string& label, const std::string& script);
    // The page itself goes to the address, as a link would take it.
    void navigate(const std::string& label, const std::string& url);
    void keys(const std::string& keys) { request({{"op", "key"}, {"keys", keys}}); }

    Process& process() { return *process_; }
    // The application's own X server, e.g. for a window manager; empty under Wayland.
    const std::string& display() const { return display_.x_display(); }
    DisplayBackend backend() const { return display_.backend(); }
    // Under Wayland, for a run asked to have no runtime directory: the one it has instead,
    // which holds nothing but the compositor's socket. Empty otherwise.
    const std::filesystem::path& bare_runtime_dir() const { return bare_runtime_dir_; }

  private:
    DisplayServer display_;
    std::filesystem::path bare_runtime_dir_;
    int fd_ = -1;
    std::unique_ptr<Process> process_;
    nlohmann::json hello_;
    std::string buffer_;
    int next_id_ = 1;

    std::optional<nlohmann::json> read_line(std::chrono::milliseconds limit);
};

} // namespace tarvex::test
