// Windows: creation from settings, page loads and their stall check, zoom and keys.
#include "shell/window.hpp"

#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/local_pages.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

namespace tarvex::shell {

namespace {

// What a signal handler gets in place of a Window pointer, which would dangle once the window is
// erased from the list.
struct WindowRef {
    Shell* shell;
    std::uint64_t window_id;
};

// Each connection owns its own copy of the ref, which GLib frees through the given function when
// the connection goes away.
template <class F> void connect(gpointer instance, const char* signal, F* handler, WindowRef ref) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new WindowRef(ref),
        [](gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); },
        static_cast<GConnectFlags>(0));
}

void notify(Shell& shell, Window& window, PageLoadKind kind) {
    if (!window.on_page_load)
        return;
    const char* uri = webkit_web_view_get_uri(window.view);
    // A copy: the handler may close windows.
    auto handler = window.on_page_load;
    // The window may be gone once this returns, so the callers set last_load beforehand and do not
    // touch the window afterwards.
    handler(shell.app, window, PageLoad{kind, uri ? uri : ""});
}

// The window's document is gone: its listeners and whatever plugins opened for it.
void forget_document(Shell& shell, std::uint64_t window_id) {
    g_debug("window %llu: its document went; its listeners and what plugins opened for it go",
            static_cast<unsigned long long>(window_id));
    forget_listeners(shell, window_id);
    for (const auto& hook : shell.document_gone)
        hook(window_id);
}

void stop_stall_check(Window& window) {
    if (window.stall_check)
        g_source_remove(std::exchange(window.stall_check, 0));
}

void note_progress(Window& window) {
    window.last_progress_us = g_get_monotonic_time();
}

void check_stall_after(Shell& shell, Window& window, std::chrono::microseconds delay);

// WebKit sets a load no time limit: one that has stopped making progress (a server that
// accepts and never answers) would never end, and would never count as failed.
gboolean on_stall_check(gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window)
        return G_SOURCE_REMOVE;
    window->stall_check = 0;
    if (window->last_load != PageLoadKind::Started)
        return G_SOURCE_REMOVE;
    const std::chrono::microseconds limit = window->stall_limit;
    const std::chrono::microseconds quiet(g_get_monotonic_time() - window->last_progress_us);
    if (quiet < limit) {
        check_stall_after(*ref->shell, *window, limit - quiet);
        return G_SOURCE_REMOVE;
    }
    window->last_load = PageLoadKind::Failed;
    webkit_web_view_stop_loading(window->view);
    notify(*ref->shell, *window, PageLoadKind::Failed);
    return G_SOURCE_REMOVE;
}

void check_stall_after(Shell& shell, Window& window, std::chrono::microseconds delay) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    window.stall_check =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<decltype(ms)>(ms, 1)),
                           on_stall_check, new WindowRef{&shell, window.id},
                           [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

void on_load_progress(GObject*, GParamSpec*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    if (Window* window = find_window(*ref->shell, ref->window_id))
        note_progress(*window);
}

void on_resource_finished(WebKitWebResource*, gpointer data) {
    on_load_progress(nullptr, nullptr, data);
}

void on_resource_failed(WebKitWebResource*, GError*, gpointer data) {
    on_load_progress(nullptr, nullptr, data);
}

void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window || window->stall_limit.count() == 0)
        return;
    note_progress(*window);
    // A response's headers and a resource's end are progress too.
    connect(resource, "notify::response", on_load_progress, *ref);
    connect(resource, "finished", on_resource_finished, *ref);
    connect(resource, "failed", on_resource_failed, *ref);
}

// Zoom in the steps browsers use, finer near 100 %.
constexpr std::array<double, 13> zoom_steps = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                               1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// direction: +1 the next step up, -1 the next down, 0 back to 100 %.
void zoom(WebKitWebView* view, int direction) {
    double current = webkit_web_view_get_zoom_level(view);
    double next = 1.0;
    if (direction > 0) {
        next = zoom_steps.back();
        for (double step : zoom_steps)
            if (step > current + 0.001) {
                next = step;
                break;
            }
    } else if (direction < 0) {
        next = zoom_steps.front();
        for (double step : zoom_steps)
            if (step < current - 0.001)
                next = step;
    }
    if (std::abs(next - current) > 0.001)
        webkit_web_view_set_zoom_level(view, next);
}

// Ctrl with plus (or =, or the keypad's), minus, or 0; Shift may be held for plus.
std::optional<int> zoom_key(const GdkEventKey* event) {
    auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK)
        return std::nullopt;
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        return 1;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        return -1;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        return 0;
    default:
        return std::nullopt;
    }
}

// Ctrl with the wheel zooms the view, as in browsers, before the page scrolls it. A touchpad's
// small smooth steps add up to one zoom step per wheel notch's worth.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK)
        return FALSE;
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window)
        return FALSE;
    double notches = 0;
    if (event->direction == GDK_SCROLL_UP)
        notches = -1;
    else if (event->direction == GDK_SCROLL_DOWN)
        notches = 1;
    else if (event->direction == GDK_SCROLL_SMOOTH)
        notches = event->delta_y;
    else
        return FALSE;
    window->zoom_scroll += notches;
    if (std::abs(window->zoom_scroll) >= 1) {
        zoom(window->view, window->zoom_scroll < 0 ? 1 : -1);
        window->zoom_scroll = 0;
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window)
        return;
    note_progress(*window);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        window->last_load = PageLoadKind::Started;
        if (window->stall_limit.count() > 0 && !window->stall_check)
            check_stall_after(*ref->shell, *window, window->stall_limit);
        notify(*ref->shell, *window, PageLoadKind::Started);
        break;
    case WEBKIT_LOAD_COMMITTED:
        forget_document(*ref->shell, window->id);
        if (ref->shell->links.committed)
            ref->shell->links.committed(*window);
        break;
    case WEBKIT_LOAD_FINISHED:
        // The end of a cancelled load, which may come after its successor has started.
        if (std::exchange(window->load_cancelled, false))
            break;
        // Told again: the word sent at commit can reach the document before its page scripts
        // have run, and would then be lost.
        if (ref->shell->links.committed)
            ref->shell->links.committed(*window);
        if (window->last_load == PageLoadKind::Started) {
            stop_stall_check(*window);
            window->last_load = PageLoadKind::Finished;
            notify(*ref->shell, *window, PageLoadKind::Finished);
        }
        break;
    default:
        break;
    }
}

// WebKit would show its own error page, whose load finishes like any other and would pass
// for the page having loaded. The failed document is left as it is instead.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window)
        return TRUE;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        window->load_cancelled = true;
        return TRUE;
    }
    stop_stall_check(*window);
    window->last_load = PageLoadKind::Failed;
    notify(*ref->shell, *window, PageLoadKind::Failed);
    return TRUE;
}

// In a page whose calls the capability refuses, the opener's page script leaves links meant
// for a new window to WebKit: such a link, or a Ctrl or Shift click on any link, goes to the
// desktop's handler if the user clicked it; nothing opens for a page's script on its own.
// WebKit opens no window of its own, in any page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                    type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
        return FALSE;
    const auto& links = ref->shell->links;
    const bool taken_by_page = links.taken_by_page && links.taken_by_page(*window);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const guint mods = webkit_navigation_action_get_modifiers(action);
    const guint button = webkit_navigation_action_get_mouse_button(action);
    // As the page script has it: the main button (or none, for window.open), without Alt
    // or Meta.
    const bool plain = button <= 1 && !(mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (taken_by_page || !plain || button != 1 || !(mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) ||
         webkit_navigation_action_get_navigation_type(action) !=
             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED))
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!taken_by_page && plain && webkit_navigation_action_is_user_gesture(action) && uri &&
        links.open)
        links.open(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Shell& shell = *ref->shell;
    forget_document(shell, ref->window_id);
    std::function<void(const AppHandle&)> on_closed;
    if (Window* window = find_window(shell, ref->window_id)) {
        stop_stall_check(*window);
        on_closed = std::move(window->on_closed);
    }
    std::erase_if(shell.windows, [&](const auto& w) { return w->id == ref->window_id; });
    if (on_closed)
        on_closed(shell.app);
    // The application ends with its last window.
    if (shell.windows.empty() && shell.loop)
        g_main_loop_quit(shell.loop);
}

// GTK would run the window's accelerators before the focused widget sees the key, so the
// Edit menu took Ctrl+C from a terminal in the page. The web view gets every key first;
// WebKit hands back what the page left unhandled, and only that reaches the accelerators.
// Zoom keys, too, act only when the page has left them unhandled.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event))
        return TRUE;
    if (auto direction = zoom_key(event)) {
        auto* ref = static_cast<WindowRef*>(data);
        if (Window* w = find_window(*ref->shell, ref->window_id))
            zoom(w->view, *direction);
        return TRUE;
    }
    if (gtk_window_activate_key(window, event))
        return TRUE;
    // The window's own key bindings, without handing the key to the focus a second time.
    gtk_bindings_activate_event(G_OBJECT(widget), event);
    return TRUE;
}

gboolean present_when_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    // Removes every connection of this handler, so several focus() calls before the window is
    // mapped present it once, and later mappings do not present it.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(present_when_mapped),
                                         nullptr);
    gtk_window_present(GTK_WINDOW(widget));
    return FALSE;
}

platform::Result<std::string> page_address(const Page& page) {
    using R = platform::Result<std::string>;
    if (const auto* local = std::get_if<LocalPage>(&page))
        return local_url(local->path);
    const std::string& url = std::get<ExternalPage>(page).url;
    auto parts = parse_url(url);
    // An external page must be http or https with a host; other schemes are refused here, before
    // any widget exists.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        return R::failure("invalid page address \"" + url + "\"");
    return url;
}

struct PageScript {
    std::string source;
    std::vector<std::string> allow; // WebKit's patterns
};

// WebKit's own allow-list keeps the script out of other hosts' documents, but it cannot
// tell ports apart ("http://localhost:3000/*" matches nothing), so the script itself checks
// the exact origin before anything of the document runs.
platform::Result<PageScript> page_script_for(const WindowSettings& settings) {
    using R = platform::Result<PageScript>;
    if (settings.page_script_origins.empty())
        return R::failure("a page script needs the origins it is for");
    PageScript script;
    std::string origins;
    for (const auto& origin : settings.page_script_origins) {
        auto parts = parse_url(origin);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https") ||
            parts->host.empty() || (!parts->path.empty() && parts->path != "/") ||
            !parts->query.empty() || !parts->fragment.empty() || !parts->username.empty())
            return R::failure("invalid page script origin \"" + origin + "\"");
        // For localhost with port 3000, WebKit's pattern is built without the port while the exact
        // origin keeps it. The pattern therefore lets every port of the host through, and the
        // check in the script narrows it to 3000.
        script.allow.push_back(parts->scheme + "://" + parts->host + "/*");
        std::string exact = parts->scheme + "://" + parts->host;
        if (!parts->port.empty())
            exact += ":" + parts->port;
        // Dumping as JSON quotes and escapes each origin, so it can stand as a string literal in
        // the array built below.
        origins += (origins.empty() ? "" : ",") + nlohmann::json(exact).dump();
    }
    // The closing brace goes on its own line, so a script ending in a line comment does not
    // swallow it. Being inside a block, the script's let and const declarations stay local to it.
    script.source =
        "if ([" + origins + "].indexOf(location.origin) !== -1) {\n" + settings.page_script + "\n}";
    return script;
}

void add_page_script(WebKitUserContentManager* manager, const PageScript& page_script) {
    std::vector<const char*> allow;
    for (const auto& pattern : page_script.allow)
        allow.push_back(pattern.c_str());
    // WebKit reads the list up to a null pointer.
    allow.push_back(nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(page_script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference to the script.
    webkit_user_script_unref(script);
}

void set_icon(Shell& shell, GtkWindow* window) {
    int size = shell.context.window_icon_size;
    const auto& rgba = shell.context.window_icon_rgba;
    // Four bytes a pixel: a 32 pixel icon needs exactly 4096 bytes. With any other length the
    // window goes without an icon, as the pixbuf would read past the data.
    if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4)
        return;
    // The bytes are not copied, so the context's buffer has to stay unchanged for as long as the
    // icon is in use.
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

} // namespace

platform::Result<Window*> create_window(const AppHandle& app, WindowSettings settings) {
    auto pending = start_window(app, std::move(settings));
    if (!pending)
        return platform::Result<Window*>::failure(pending.error());
    finish_window(*pending);
    return pending->window;
}

platform::Result<PendingLayout> start_window(const AppHandle& app, WindowSettings settings) {
    using R = platform::Result<PendingLayout>;
    Shell* shell = app.shell();
    if (!shell)
        return R::failure("the application is not running");
    if (settings.label.empty())
        return R::failure("a window needs a label");
    if (find_window(*shell, settings.label))
        return R::failure("a window labelled \"" + settings.label + "\" exists already");
    if (settings.inner_size.width <= 0 || settings.inner_size.height <= 0)
        return R::failure("window \"" + settings.label + "\": invalid size");
    auto url = page_address(settings.page);
    if (!url)
        return R::failure("window \"" + settings.label + "\": " + url.error());
    std::optional<platform::Result<PageScript>> page_script;
    if (!settings.page_script.empty()) {
        page_script = page_script_for(settings);
        if (!*page_script)
            return R::failure("window \"" + settings.label + "\": " + (*page_script).error());
    }

    auto owned = std::make_unique<Window>();
    Window& window = *owned;
    window.id = shell->next_window_id++;
    window.label = settings.label;
    window.on_page_load = std::move(settings.on_page_load);
    window.on_closed = std::move(settings.on_closed);
    const WindowRef ref{shell, window.id};

    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window.window = GTK_WINDOW(toplevel);
    window.stall_limit = settings.stall_limit;
    gtk_window_set_title(window.window, settings.title.c_str());
    if (settings.center)
        gtk_window_set_position(window.window, GTK_WIN_POS_CENTER);
    set_icon(*shell, window.window);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    install_bridge(*shell, window, manager);
    if (page_script)
        add_page_script(manager, **page_script);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context,
                                "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    window.view = WEBKIT_WEB_VIEW(view);

    connect(view, "load-changed", on_load_changed, ref);
    connect(view, "load-failed", on_load_failed, ref);
    connect(view, "decide-policy", on_decide_policy, ref);
    connect(view, "scroll-event", on_scroll, ref);
    if (window.stall_limit.count() > 0) {
        connect(view, "notify::estimated-load-progress", on_load_progress, ref);
        connect(view, "resource-load-started", on_resource, ref);
    }
    connect(toplevel, "destroy", on_destroy, ref);
    connect(toplevel, "key-press-event", on_key_press, ref);

    // In its window from the start, which owns it from then on.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(toplevel), box);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);

    shell->windows.push_back(std::move(owned));
    // The load starts before the window is laid out: that starts the page's web process,
    // the longest wait of a window's start, which the layout and menu bar then overlap.
    // The view's size reaches the page before anything of the document does.
    webkit_web_view_load_uri(window.view, url->c_str());
    return PendingLayout{shell, &window, settings.inner_size, settings.min_inner_size,
                         settings.visible};
}

void finish_window(const PendingLayout& pending) {
    Window& window = *pending.window;
    Shell& shell = *pending.shell;
    GtkWidget* toplevel = GTK_WIDGET(window.window);
    GtkWidget* view = GTK_WIDGET(window.view);
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(toplevel));
    if (shell.app_menu) {
        GtkWidget* bar = build_menu_bar(shell, window, *shell.app_menu);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    }
    gtk_widget_show_all(box);

    // The inner size is the web view's: the menu bar comes on top of it.
    const int bar = menu_bar_height(window);
    gtk_window_set_default_size(window.window, pending.inner_size.width,
                                pending.inner_size.height + bar);
    // On the view itself, so GTK adds what surrounds it: the menu bar and, on Wayland, its
    // own title bar and shadow (hints given to the window would count the shadow in).
    if (pending.min_inner_size)
        gtk_widget_set_size_request(view, pending.min_inner_size->width,
                                    pending.min_inner_size->height);

    gtk_widget_grab_focus(view);
    if (pending.visible) {
        gtk_widget_show(toplevel);
    } else {
        // GTK sizes nothing in a window it has not shown, so a page loading hidden would lay
        // itself out in a 0 x 0 viewport: the view is given the size it will be shown at.
        GtkAllocation area{0, bar, pending.inner_size.width, pending.inner_size.height};
        gtk_widget_get_preferred_size(view, nullptr, nullptr);
        gtk_widget_size_allocate(view, &area);
    }
}

Window* find_window(Shell& shell, std::string_view label) {
    for (auto& window : shell.windows)
        if (window->label == label)
            return window.get();
    return nullptr;
}

// Ids come from a rising counter, so a stale id held by a signal handler does not find a newer
// window.
Window* find_window(Shell& shell, std::uint64_t id) {
    for (auto& window : shell.windows)
        if (window->id == id)
            return window.get();
    return nullptr;
}

void show(Window& window) {
    gtk_widget_show(GTK_WIDGET(window.window));
}

bool visible(const Window& window) {
    return gtk_widget_get_visible(GTK_WIDGET(window.window));
}

void focus(Window& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // A window shown but not yet mapped can count as visible to GTK while GDK still has it
    // withdrawn, hence both tests.
    if (gdk_window && gtk_widget_get_visible(widget) &&
        !(gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_WITHDRAWN)) {
        gtk_window_present(window.window);
        return;
    }
    // Without a window manager, a window that is not on screen yet cannot take the focus.
    g_signal_connect(widget, "map-event", G_CALLBACK(present_when_mapped), nullptr);
}

// Destruction waits for the main loop, so a handler of this very window can call this and return
// before its widgets go. The window stays in the list until on_destroy runs.
void close(Window& window) {
    // The reference keeps the widget valid for the idle; destroying it a second time, should
    // something else have destroyed it meanwhile, does nothing.
    g_object_ref(window.window);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        },
        window.window, g_object_unref);
}

int menu_bar_height(const Window& window) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.window));
    if (!box)
        return 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    int height = 0;
    if (children && GTK_IS_MENU_BAR(children->data) &&
        gtk_widget_get_visible(GTK_WIDGET(children->data)))
        gtk_widget_get_preferred_height(GTK_WIDGET(children->data), nullptr, &height);
    g_list_free(children);
    return height;
}

// Starts the script and returns without waiting; with no callback given, its result and its errors
// are dropped. The length is passed along, so the text need not end at a zero byte.
void eval(Window& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

} // namespace tarvex::shell
