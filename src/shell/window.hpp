#pragma once

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tarvex::shell {

class AppHandle;
struct Shell;

struct LocalPage {
    std::string path; // one of the local pages, e.g. "splashscreen.html"
};
struct ExternalPage {
    std::string url;
};
using Page = std::variant<LocalPage, ExternalPage>;

// A load that failed (no network, refused) reports Failed instead of Finished, and no
// built-in error page replaces the document. A cancelled load (another one took its place)
// reports neither.
enum class PageLoadKind { Started, Finished, Failed };
struct PageLoad {
    PageLoadKind kind;
    std::string url;
};

struct Window;
using PageLoadHandler = std::function<void(const AppHandle& app, Window& window, const PageLoad&)>;

struct Size {
    int width = 0;
    int height = 0;
};

struct WindowSettings {
    std::string label;
    Page page;
    std::string title;
    // Of the web view; the menu bar, if any, comes on top of it.
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    bool center = false;
    bool visible = true;
    // Runs in the top-level frame's documents of these origins ("scheme://host[:port]"),
    // before the document's own scripts, and in no other document.
    std::string page_script;
    std::vector<std::string> page_script_origins;
    PageLoadHandler on_page_load;
    // A load that makes no progress (no bytes, no progress notice) for this long is stopped
    // and reported Failed; zero: never.
    std::chrono::milliseconds stall_limit{0};
    // After the window is gone, whoever closed it.
    std::function<void(const AppHandle& app)> on_closed;
};

// A window with its web view. Owned by the shell; gone when the window is destroyed.
struct Window {
    std::uint64_t id = 0;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    PageLoadHandler on_page_load;
    std::function<void(const AppHandle& app)> on_closed;
    // What the last load reported: Started while it is under way.
    PageLoadKind last_load = PageLoadKind::Started;
    bool load_cancelled = false; // until the cancelled load's own end
    std::chrono::milliseconds stall_limit{0};
    std::int64_t last_progress_us = 0; // monotonic, of the load under way
    unsigned stall_check = 0;          // the GLib source that looks for a stall
    double zoom_scroll = 0;            // Ctrl+wheel notches not yet turned into a zoom step
};

// What a started window still needs: its layout, its menu bar and, if visible, showing.
struct PendingLayout {
    Shell* shell;
    Window* window;
    Size inner_size;
    std::optional<Size> min_inner_size;
    bool visible;
};

// GTK thread only, all of them.
platform::Result<Window*> create_window(const AppHandle& app, WindowSettings settings);
// create_window in two halves, for start-up: the first makes the window and starts its page's
// load, the second lays it out and shows it. Another window's load can start in between,
// without waiting for this one's layout; nothing of either page runs before the event loop.
platform::Result<PendingLayout> start_window(const AppHandle& app, WindowSettings settings);
void finish_window(const PendingLayout& pending);
Window* find_window(Shell& shell, std::string_view label);
Window* find_window(Shell& shell, std::uint64_t id);
void show(Window& window);
bool visible(const Window& window);
// Gives the window the input focus, once it is on screen if it is not yet.
void focus(Window& window);
// Destroys the window on the next main-loop turn.
void close(Window& window);
// The height of the menu bar above the web view, 0 without one: the window is this much
// taller than its inner size.
int menu_bar_height(const Window& window);
// Evaluates a script in the page's own world; a failure is ignored.
void eval(Window& window, const std::string& script);

} // namespace tarvex::shell
