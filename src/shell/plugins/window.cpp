// The "window" group: queries on the application's windows, and the maximize toggle.
#include "shell/plugins/window.hpp"

#include "shell/plugins/app.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <cmath>

namespace tarvex::shell {

using nlohmann::json;

// Picks the window a command is about: the one named by the label argument or, when that is absent
// or null, the caller's own. The pointer is borrowed from the shell, so use it within the handler
// and do not keep it.
platform::Result<Window*> window_arg(const Call& call) {
    using R = platform::Result<Window*>;
    std::string label = call.window_label;
    if (auto it = call.args.find("label"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string())
            return R::failure("Invalid argument label for command " + call.command +
                              ": expected a string");
        label = it->get<std::string>();
    }
    Window* window = find_window(*call.app.shell(), label);
    if (!window)
        return R::failure("Window \"" + label + "\" not found");
    return window;
}

// GTK 3 reports whole factors only, which is why all the scaling here is integer arithmetic.
int scale_of(Window& window) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
}

// Expects a size already scaled; nothing is converted here.
json size_json(Size size) {
    return {{"width", size.width}, {"height", size.height}};
}

json point_json(Point point) {
    return {{"x", point.x}, {"y", point.y}};
}

namespace {

// The GDK window, or null before GTK has realized the widget. Being realized is not being visible:
// a window that was shown and then hidden keeps its GDK window and still passes.
GdkWindow* on_screen(Window& window) {
    return gtk_widget_get_realized(GTK_WIDGET(window.window))
               ? gtk_widget_get_window(GTK_WIDGET(window.window))
               : nullptr;
}

// Logical to physical pixels: 800 by 600 at scale 2 becomes 1600 by 1200.
Size scaled(Size size, int scale) {
    return {size.width * scale, size.height * scale};
}

Point scaled(Point point, int scale) {
    return {point.x * scale, point.y * scale};
}

bool on_x11([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

void add_allocation(GtkWidget* child, gpointer data) {
    if (!gtk_widget_get_visible(child) || GTK_IS_POPOVER(child))
        return;
    GtkAllocation a{};
    gtk_widget_get_allocation(child, &a);
    auto* frame = static_cast<GdkRectangle*>(data);
    if (frame->width <= 0 || frame->height <= 0)
        *frame = a;
    else
        gdk_rectangle_union(frame, &a, frame);
}

// What the user sees of a window in its own surface. On Wayland GTK draws the decorations
// itself and its surface also holds their invisible shadow, which is no part of the window:
// the seen part is the title bar and the content together. An X11 window manager's frame
// lies outside the surface.
GdkRectangle seen_part(Window& window, GdkWindow* gdk_window) {
    GdkRectangle all{0, 0, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window)};
    if (on_x11(gdk_window_get_display(gdk_window)))
        return all;
    GdkRectangle frame{};
    // With the internal children: GTK's own title bar is one.
    gtk_container_forall(GTK_CONTAINER(window.window), add_allocation, &frame);
    return frame.width > 0 && frame.height > 0 ? frame : all;
}

// A window not on screen yet (the main window while the dashboard loads) reports what GTK
// will open it with.
Size outer_size_of(Window& window) {
    Size size;
    if (GdkWindow* gdk_window = on_screen(window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        size = {frame.width, frame.height};
        if (!on_x11(gdk_window_get_display(gdk_window))) {
            GdkRectangle seen = seen_part(window, gdk_window);
            size = {seen.width, seen.height};
        }
    } else {
        gtk_window_get_size(window.window, &size.width, &size.height);
    }
    return scaled(size, scale_of(window));
}

Point outer_position_of(Window& window) {
    Point point;
    if (GdkWindow* gdk_window = on_screen(window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        point = {frame.x, frame.y};
    } else {
        // Without a GDK window there is no frame to measure, so GTK's own idea of the position
        // stands in.
        gtk_window_get_position(window.window, &point.x, &point.y);
    }
    return scaled(point, scale_of(window));
}

// A null monitor becomes JSON null, so callers can pass on what GDK returns without a test of
// their own.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    // The monitor's own factor scales its size and its position alike: 1920 by 1080 at (1920, 0)
    // with scale 2 is reported as 3840 by 2160 at (3840, 0).
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // The geometry less what panels and docks reserve.
    gdk_monitor_get_workarea(monitor, &work);
    // GTK 3 names a monitor by its model, which the X11 backend fills with the output's
    // connector name when the display reports no model.
    const char* name = gdk_monitor_get_model(monitor);
    // Either name may be missing; when both are, the page gets null.
    if (!name)
        name = gdk_monitor_get_manufacturer(monitor);
    return {
        {"name", name ? json(name) : json(nullptr)},
        {"size", size_json(scaled(Size{geometry.width, geometry.height}, scale))},
        {"position", point_json(scaled(Point{geometry.x, geometry.y}, scale))},
        {"scaleFactor", scale},
        {"workArea",
         {{"size", size_json(scaled(Size{work.width, work.height}, scale))},
          {"position", point_json(scaled(Point{work.x, work.y}, scale))}}},
    };
}

// Empty when the argument is missing, not a number or beyond a billion either way; that bound
// keeps the cast within an int. Rounds down instead of towards zero, so -0.5 gives -1 and falls on
// the pixel left of the origin, not on pixel 0.
std::optional<int> int_arg(const Call& call, const char* name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || !it->is_number())
        return std::nullopt;
    double d = it->get<double>();
    if (!std::isfinite(d) || std::abs(d) > 1e9)
        return std::nullopt;
    return static_cast<int>(std::floor(d));
}

// A handler on the named window.
template <class F> CommandHandler on_window(F f) {
    // The function is captured by value because the handler lives on in the plugin's command
    // table. It runs only with a window that was found and has no way to report a failure, so
    // commands that can fail later are written out in full.
    return [f](Call& call) {
        auto window = window_arg(call);
        if (!window)
            return call.reply.reject(window.error());
        call.reply.resolve(f(**window));
    };
}

// False for a window not yet realized, which has no GDK state to ask for.
bool has_state(Window& window, GdkWindowState flag) {
    GdkWindow* gdk_window = on_screen(window);
    return gdk_window && (gdk_window_get_state(gdk_window) & flag);
}

// GDK tracks "above" only for a window not yet mapped; once mapped, the window manager
// keeps it in the window's freedesktop state list.
bool kept_above(Window& window) {
    GdkWindow* gdk_window = on_screen(window);
    if (!gdk_window)
        return false;
    if (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ABOVE)
        return true;
    // The property is X11's; a Wayland compositor tells its clients nothing of the kind.
    if (!on_x11(gdk_window_get_display(gdk_window)))
        return false;
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk_window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                          gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format,
                          &length, &data))
        return false;
    bool above = false;
    // Atoms arrive converted to GDK's own.
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof(GdkAtom); ++i)
        above = above || atoms[i] == wanted;
    g_free(data);
    return above;
}

// Dialogs, splash screens and other special kinds carry another type hint and do not count.
bool is_normal_toplevel(Window& window) {
    return gtk_window_get_type_hint(window.window) == GDK_WINDOW_TYPE_HINT_NORMAL;
}

void available_monitors(Call& call) {
    GdkDisplay* display = gdk_display_get_default();
    json list = json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    call.reply.resolve(list);
}

// A display may have no primary monitor configured; the reply is then null.
void primary_monitor(Call& call) {
    call.reply.resolve(monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default())));
}

void monitor_from_point(Call& call) {
    // Both must be usable; one bad coordinate refuses the call.
    auto x = int_arg(call, "x"), y = int_arg(call, "y");
    if (!x || !y)
        return call.reply.reject("Invalid arguments for command " + call.command +
                                 ": expected numbers x and y");
    // In physical pixels, as the monitors are reported; on no monitor is null, not the
    // nearest one.
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        int scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        // The left and top edges belong to the monitor, the right and bottom ones do not. With two
        // monitors 1920 wide side by side at scale 1, x 1919 is on the first and x 1920 on the
        // second. Where monitors overlap, as when mirrored, the first in GDK's order wins.
        if (*x >= g.x * scale && *x < (g.x + g.width) * scale && *y >= g.y * scale &&
            *y < (g.y + g.height) * scale)
            return call.reply.resolve(monitor_json(monitor));
    }
    call.reply.resolve(nullptr);
}

void cursor_position(Call& call) {
    GdkDisplay* display = gdk_display_get_default();
    // GDK's answer there would be the pointer's place in whichever window it is over.
    if (!on_x11(display))
        return call.reply.reject("Cursor position unavailable: Wayland does not tell a program "
                                 "where the pointer is on the screen");
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return call.reply.reject("Cursor position unavailable: the display has no pointer");
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
    int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    call.reply.resolve(point_json(
        {static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale))}));
}

// A maximized window is always restored, but only a resizable one is maximized; for others the
// call changes nothing and still succeeds. Both are requests to the window manager, so the state
// may not have changed yet when the reply goes out.
void toggle_maximize(Call& call) {
    auto window = window_arg(call);
    if (!window)
        return call.reply.reject(window.error());
    GtkWindow* w = (*window)->window;
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else if (gtk_window_get_resizable(w))
        gtk_window_maximize(w);
    call.reply.resolve(nullptr);
}

// Labels come in the order of the shell's window list, hidden windows included.
void all_windows(Call& call) {
    json labels = json::array();
    for (const auto& window : call.app.shell()->windows)
        labels.push_back(window->label);
    call.reply.resolve(labels);
}

} // namespace

Size inner_size_of(Window& window) {
    Size size;
    GtkWidget* view = GTK_WIDGET(window.view);
    if (on_screen(window) && gtk_widget_get_realized(view)) {
        GtkAllocation allocation{};
        gtk_widget_get_allocation(view, &allocation);
        size = {allocation.width, allocation.height};
    } else {
        // Not on screen yet: what GTK will open it with, less the menu bar above the view.
        gtk_window_get_size(window.window, &size.width, &size.height);
        size.height -= menu_bar_height(window);
    }
    return scaled(size, scale_of(window));
}

Point inner_position_of(Window& window) {
    GdkWindow* gdk_window = on_screen(window);
    if (!gdk_window)
        return outer_position_of(window);
    Point origin, offset;
    gdk_window_get_origin(gdk_window, &origin.x, &origin.y);
    // The web view sits below the menu bar, inside the window's client area; on Wayland,
    // counted from the seen part's corner as the outer position is.
    gtk_widget_translate_coordinates(GTK_WIDGET(window.view), GTK_WIDGET(window.window), 0, 0,
                                     &offset.x, &offset.y);
    GdkRectangle seen = seen_part(window, gdk_window);
    return scaled(Point{origin.x + offset.x - seen.x, origin.y + offset.y - seen.y},
                  scale_of(window));
}

Plugin window_plugin() {
    Plugin plugin;
    plugin.name = "window";
    plugin.commands = {
        {"available_monitors", available_monitors},
        {"current_monitor", on_window([](Window& w) {
             GdkWindow* gdk_window = on_screen(w);
             return gdk_window ? monitor_json(gdk_display_get_monitor_at_window(
                                     gdk_display_get_default(), gdk_window))
                               : json(nullptr);
         })},
        {"cursor_position", cursor_position},
        {"get_all_windows", all_windows},
        {"inner_position", on_window([](Window& w) { return point_json(inner_position_of(w)); })},
        {"inner_size", on_window([](Window& w) { return size_json(inner_size_of(w)); })},
        {"internal_toggle_maximize", toggle_maximize},
        {"is_always_on_top", on_window(kept_above)},
        {"is_closable", on_window([](Window& w) {
             return static_cast<bool>(gtk_window_get_deletable(w.window));
         })},
        {"is_decorated", on_window([](Window& w) {
             return static_cast<bool>(gtk_window_get_decorated(w.window));
         })},
        {"is_enabled", on_window([](Window& w) {
             return static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.window)));
         })},
        {"is_focused",
         on_window([](Window& w) { return static_cast<bool>(gtk_window_is_active(w.window)); })},
        {"is_fullscreen",
         on_window([](Window& w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); })},
        // GTK has no separate maximize and minimize switches: a resizable ordinary window can
        // be maximized, and any ordinary window minimized.
        {"is_maximizable", on_window([](Window& w) {
             return is_normal_toplevel(w) && gtk_window_get_resizable(w.window);
         })},
        {"is_maximized",
         on_window([](Window& w) { return static_cast<bool>(gtk_window_is_maximized(w.window)); })},
        {"is_minimizable", on_window([](Window& w) { return is_normal_toplevel(w); })},
        {"is_minimized",
         on_window([](Window& w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); })},
        {"is_resizable", on_window([](Window& w) {
             return static_cast<bool>(gtk_window_get_resizable(w.window));
         })},
        {"is_visible", on_window([](Window& w) {
             return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
         })},
        {"monitor_from_point", monitor_from_point},
        {"outer_position", on_window([](Window& w) { return point_json(outer_position_of(w)); })},
        {"outer_size", on_window([](Window& w) { return size_json(outer_size_of(w)); })},
        {"primary_monitor", primary_monitor},
        {"scale_factor", on_window([](Window& w) { return scale_of(w); })},
        {"theme", on_window([](Window&) { return desktop_theme(); })},
        {"title", on_window([](Window& w) {
             const char* title = gtk_window_get_title(w.window);
             return std::string(title ? title : "");
         })},
    };
    plugin.page_script = scripts::window;
    return plugin;
}

} // namespace tarvex::shell
