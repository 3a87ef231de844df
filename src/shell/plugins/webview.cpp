// The "webview" group: windows a page opens, the web views' list, places and sizes, and
// the developer tools.
#include "shell/plugins/webview.hpp"

#include "platform/runtime.hpp"
#include "shell/plugins/window.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"
#include "shell/url_pattern.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace tarvex::shell {

namespace {

using nlohmann::json;

// Each window is a web process of its own: a page looping over window creation must not
// take the machine down with it.
constexpr std::size_t max_page_windows = 8;
// Also keeps the rounded side well inside an int.
constexpr int max_side = 16384;

// Windows opened by pages, by id: made by webview_plugin() and held by its command.
// GTK thread only.
struct PageWindows {
    std::set<std::uint64_t> ids;
};

std::size_t open_page_windows(PageWindows& windows, Shell& shell) {
    std::erase_if(windows.ids, [&](std::uint64_t id) { return !find_window(shell, id); });
    return windows.ids.size();
}

// Plain ASCII ranges, so a byte of a multi-byte UTF-8 character fails and the 128 counts bytes and
// characters alike.
bool label_chars_ok(const std::string& label) {
    return !label.empty() && label.size() <= 128 &&
           std::all_of(label.begin(), label.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '/' || c == ':';
           });
}

// The two flags sit beside the settings because they are applied to the finished window, after
// create_window has returned.
struct Options {
    WindowSettings settings;
    bool resizable = true;
    bool focus = true;
};

// Returns the first problem found. An optional argument that is absent or null keeps its default;
// one of the wrong type is refused rather than ignored.
platform::Result<Options> read_options(const Call& call, Shell& shell) {
    using R = platform::Result<Options>;
    auto bad = [&](const char* name, const char* expected) {
        return R::failure("Invalid argument " + std::string(name) + " for command " + call.command +
                          ": expected " + expected);
    };
    Options options;
    // An alias: what is written through s ends up in the returned options.
    WindowSettings& s = options.settings;
    auto label = string_arg(call, "label");
    if (!label)
        return R::failure(label.error());
    if (!label_chars_ok(*label))
        return bad("label", "1 to 128 letters, digits, '-', '_', '/' or ':'");
    // The program's own windows keep their labels even when closed: the capability is
    // granted by label.
    if (*label == "main" || *label == "splashscreen")
        return R::failure("Window label \"" + *label + "\" is reserved");
    // Commands find their window by label, so two windows must not share one.
    if (find_window(shell, *label))
        return R::failure("A window labelled \"" + *label + "\" exists already");
    s.label = *label;

    // A missing url leaves parts empty and so gets the same error as a malformed one. Past the
    // check below, url is known to hold a value.
    auto url = string_arg(call, "url");
    auto parts = url ? parse_url(*url) : std::nullopt;
    // Only the splash window loads the program's own pages.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        return bad("url", "an http or https address");
    s.page = ExternalPage{*url};

    const json& a = call.args;
    if (auto it = a.find("title"); it != a.end() && !it->is_null()) {
        if (!it->is_string())
            return bad("title", "a string");
        s.title = it->get<std::string>();
    }
    for (auto [name, side] :
         {std::pair{"width", &s.inner_size.width}, std::pair{"height", &s.inner_size.height}}) {
        auto it = a.find(name);
        if (it == a.end() || it->is_null())
            continue;
        // Anything but a number becomes 0 and fails the range check, which is written as a
        // negation so that NaN fails as well. The check comes before rounding: 800.5 is taken as
        // 801, but 0.9 is refused although it would round to 1.
        double d = it->is_number() ? it->get<double>() : 0;
        if (!(d >= 1 && d <= max_side))
            return bad(name, "a number of logical pixels from 1 to 16384");
        *side = static_cast<int>(std::lround(d));
    }
    for (auto [name, flag] :
         {std::pair{"resizable", &options.resizable}, std::pair{"center", &s.center},
          std::pair{"visible", &s.visible}, std::pair{"focus", &options.focus}}) {
        auto it = a.find(name);
        if (it == a.end() || it->is_null())
            continue;
        if (!it->is_boolean())
            return bad(name, "a boolean");
        *flag = it->get<bool>();
    }
    return options;
}

void create_webview_window(PageWindows& windows, Call& call) {
    platform::require_gtk_thread("webview create_webview_window");
    Shell& shell = *call.app.shell();
    auto options = read_options(call, shell);
    if (!options)
        return call.reply.reject(options.error());
    if (open_page_windows(windows, shell) >= max_page_windows)
        return call.reply.reject("Too many windows: pages may keep " +
                                 std::to_string(max_page_windows) + " open at once");
    // No page script and no page-load handler: the window is an ordinary browser window,
    // and the capability, granted to "main" only, refuses its pages every command.
    auto window = create_window(call.app, options->settings);
    if (!window)
        return call.reply.reject("Failed to create window: " + window.error());
    gtk_window_set_resizable((*window)->window, options->resizable);
    if (options->settings.visible && options->focus)
        focus(**window);
    windows.ids.insert((*window)->id);
    call.reply.resolve((*window)->label);
}

// A window holds one web view, so the window labels serve as the views' labels. The program's own
// windows are listed too.
void all_webviews(Call& call) {
    json labels = json::array();
    for (const auto& window : call.app.shell()->windows)
        labels.push_back(window->label);
    call.reply.resolve(labels);
}

void webview_position(Call& call) {
    auto window = window_arg(call);
    if (!window)
        return call.reply.reject(window.error());
    Window& w = **window;
    int x = 0, y = 0;
    // From the window's content, below any title bar GTK draws itself (on Wayland), as an X11
    // window manager's title bar is outside the window.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w.window));
    if (!gtk_widget_get_realized(GTK_WIDGET(w.view)) || !content ||
        !gtk_widget_translate_coordinates(GTK_WIDGET(w.view), content, 0, 0, &x, &y))
        return call.reply.reject("Window \"" + w.label + "\" is not on screen");
    int scale = scale_of(w);
    call.reply.resolve(point_json({x * scale, y * scale}));
}

// Unlike the position, this has an answer before the window is on screen, because inner_size_of
// falls back to the size GTK plans.
void webview_size(Call& call) {
    auto window = window_arg(call);
    if (!window)
        return call.reply.reject(window.error());
    call.reply.resolve(size_json(inner_size_of(**window)));
}

// Acts on the window of the calling page and reads no label, so a page cannot name another window
// here.
void toggle_devtools(Call& call) {
    Window* window = find_window(*call.app.shell(), call.page.window_id);
    if (!window)
        return call.reply.reject("Window not found");
    // Developer extras for this view only: each web view has its own settings.
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    // Must come before the inspector is shown, since WebKit offers it only to views with the
    // extras enabled.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->view);
    // The inspector has a web view of its own only while it is loaded, so this tells open from
    // closed.
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    call.reply.resolve(nullptr);
}

} // namespace

Plugin webview_plugin() {
    auto windows = std::make_shared<PageWindows>();
    Plugin plugin;
    plugin.name = "webview";
    plugin.commands = {
        {"create_webview_window", [windows](Call& call) { create_webview_window(*windows, call); }},
        {"get_all_webviews", all_webviews},
        {"internal_toggle_devtools", toggle_devtools},
        {"webview_position", webview_position},
        {"webview_size", webview_size},
    };
    plugin.page_script = scripts::webview;
    return plugin;
}

} // namespace tarvex::shell
