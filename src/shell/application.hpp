#pragma once

#include "shell/app_handle.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarvex::shell {

// The desktop application: a GLib main loop (GTK joins it once there are windows) and a
// set-up hook run once before the loop starts.
class Application {
  public:
    // The hook returns an error text to abort the start.
    using SetupHook = std::function<std::optional<std::string>(const AppHandle&)>;

    Application& setup(SetupHook hook);

    // Runs the hook, then the loop until the application ends. On a failed set-up the
    // result is the error.
    std::optional<std::string> run();

    const AppHandle& handle() const { return handle_; }

  private:
    SetupHook setup_;
    AppHandle handle_;
};

} // namespace tarvex::shell
