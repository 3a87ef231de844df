#pragma once

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"
#include "shell/menu.hpp"
#include "shell/plugin.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tarvex::shell {

// The desktop application: GTK's main loop, the web context every window shares, the
// stock facilities, and a set-up hook run once before the loop starts.
class Application {
  public:
    // A failure aborts the start with its error.
    using SetupHook = std::function<platform::Status(const AppHandle&)>;

    // Facilities in the order given; their set-up runs in that order too.
    Application& plugin(Plugin plugin);
    Application& setup(SetupHook hook);
    Application& on_menu_event(MenuHandler handler);
    Application& invoke_handler(InvokeHandler handler);

    // Builds the application from the context, runs the hook, then the loop until the last
    // window is gone. On a failed start the result is the error. GTK takes its own options
    // out of the arguments, when given.
    platform::Status run(Context context, int* argc = nullptr, char*** argv = nullptr);

    const AppHandle& handle() const { return handle_; }

  private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    MenuHandler on_menu_;
    InvokeHandler on_invoke_;
    AppHandle handle_;
};

} // namespace tarvex::shell
