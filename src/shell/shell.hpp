#pragma once

#include "shell/app_handle.hpp"
#include "shell/call.hpp"
#include "shell/capability.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GMainLoop GMainLoop;

namespace tarvex::shell {

// The running application's state. Lives on the GTK thread and is touched only there;
// other threads reach it through AppHandle.
struct Shell {
    AppHandle app;
    Context context;
    std::vector<ResolvedCapability> capabilities;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    std::uint64_t next_window_id = 1;
    std::optional<Menu> app_menu;
    // Set while a page's menu is the application menu: makes a window's bar of it.
    std::function<GtkWidget*(Window&)> page_app_menu;
    MenuHandler on_menu;
    InvokeHandler on_invoke;
    std::unordered_map<std::string, CommandHandler> commands; // by full identifier
    std::string page_api_script; // the core page API and every plugin's helpers
    EventListeners listeners;
    std::vector<std::function<void(std::uint64_t window_id)>> document_gone; // from plugins
    // Links meant for a new window, set by the opener. Its page script takes them in pages
    // whose calls the capability admits; WebKit's request brings the others here.
    struct Links {
        // Whether the page the window shows now is one whose script takes them.
        std::function<bool(const Window&)> taken_by_page;
        // Told of every new document, at its commit and once it has loaded, to tell the page
        // script whether to take them.
        std::function<void(Window&)> committed;
        // One that the user asked for, from a page whose script does not take them.
        std::function<void(const std::string& url)> open;
    } links;
    GMainLoop* loop = nullptr;
};

} // namespace tarvex::shell
