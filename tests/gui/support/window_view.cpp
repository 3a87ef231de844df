/*
 * Answers control requests that inspect or change the application's windows from inside its own
 * process, where GTK, GDK and WebKit can be asked directly. window_op looks up the window by its
 * label, picks the action by the op string and hands the two larger reports to helpers that build
 * JSON. An op it does not know yields JSON null, which a caller can tell from a failure, an object
 * with ok set to false. Nothing is kept between requests, and the calls belong on the thread that
 * runs GTK.
 */
#include "support/window_view.hpp"

#include "shell/shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarvex::test {

namespace {

using nlohmann::json;

json rect(const GdkRectangle& r) {
    return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// GTK's and GDK's own figures for a window, in GDK's (logical) units.
json gtk_window_view(shell::Window& w) {
    GtkWidget* top = GTK_WIDGET(w.window);
    GtkWidget* view = GTK_WIDGET(w.view);
    GdkWindow* gdk_window = gtk_widget_get_window(top);
    // gboolean is an int, so without the casts these would be JSON numbers, and 1 does not compare
    // equal to true.
    json out = {{"realized", static_cast<bool>(gtk_widget_get_realized(top))},
                {"scale", gtk_widget_get_scale_factor(top)},
                {"title", gtk_window_get_title(w.window) ? gtk_window_get_title(w.window) : ""},
                {"visible", static_cast<bool>(gtk_widget_get_visible(top))},
                {"active", static_cast<bool>(gtk_window_is_active(w.window))},
                {"decorated", static_cast<bool>(gtk_window_get_decorated(w.window))},
                {"deletable", static_cast<bool>(gtk_window_get_deletable(w.window))},
                {"resizable", static_cast<bool>(gtk_window_get_resizable(w.window))},
                {"sensitive", static_cast<bool>(gtk_widget_is_sensitive(top))},
                {"maximized", static_cast<bool>(gtk_window_is_maximized(w.window))}};
    // There is no GdkWindow until the window is realized. The answer then stops here, and the keys
    // set below are absent rather than false or zero.
    if (!gdk_window)
        return out;
    GdkWindowState state = gdk_window_get_state(gdk_window);
    out["iconified"] = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    out["fullscreen"] = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    out["above"] = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    out["frame"] = rect(frame);
    // GTK's size for the window (without its own decorations) and, on Wayland, the title
    // bar it draws itself: together, the window as seen there.
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    out["size"] = {{"width", width}, {"height", height}};
    // The callback below must convert to a plain function pointer and so cannot capture; this
    // carries its input and its result through the data pointer.
    struct Title {
        GtkWidget* content;
        int height = 0;
    } title{gtk_bin_get_child(GTK_BIN(w.window))};
    // forall also visits internal children such as the title bar, which gtk_container_foreach
    // would pass over.
    gtk_container_forall(
        GTK_CONTAINER(w.window),
        [](GtkWidget* child, gpointer data) {
            auto* t = static_cast<Title*>(data);
            // What is neither the content, hidden nor a popover is taken for the title bar; with
            // none the height stays 0. A content height of 600 with a bar of 37 is reported as
            // those two figures, which seen_size adds up to 637.
            if (child != t->content && gtk_widget_get_visible(child) && !GTK_IS_POPOVER(child))
                t->height = gtk_widget_get_allocated_height(child);
        },
        &title);
    out["title_bar"] = title.height;
    // Where the web view's own drawing lands on the screen.
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    GdkRectangle area{0, 0, a.width, a.height};
    // A widget without a GdkWindow of its own draws in its parent's, so this origin is the
    // parent's and the allocation's offset has to be added. With an origin of (100, 50) and an
    // allocation at (0, 25), the view starts at (100, 75). A view with its own window already has
    // the right origin.
    gdk_window_get_origin(gtk_widget_get_window(view), &area.x, &area.y);
    if (!gtk_widget_get_has_window(view))
        area.x += a.x, area.y += a.y;
    out["view"] = rect(area);
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    int menu_height = 0;
    // A menu bar counts only as the first child of the window's box; otherwise the height is 0.
    if (children && GTK_IS_MENU_BAR(children->data))
        menu_height = gtk_widget_get_allocated_height(GTK_WIDGET(children->data));
    // Frees the list alone: the widgets still belong to the box.
    g_list_free(children);
    out["menu_height"] = menu_height;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window);
    // The model may be null, and building a JSON string from a null pointer is undefined.
    out["monitor"] = gdk_monitor_get_model(monitor) ? gdk_monitor_get_model(monitor) : "";
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    // The inspector has a web view only while it exists, so this tells whether it is open.
    out["inspector"] = webkit_web_inspector_get_web_view(inspector) != nullptr;
    return out;
}

json gdk_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    json list = json::array();
    // May be null when the display names no primary monitor; every entry then says false.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle geometry{}, work{};
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &work);
        const char* model = gdk_monitor_get_model(m);
        // A missing model is JSON null here, while gtk_window_view gives an empty string.
        list.push_back({{"model", model ? json(model) : json(nullptr)},
                        {"geometry", rect(geometry)},
                        {"workarea", rect(work)},
                        {"scale", gdk_monitor_get_scale_factor(m)},
                        {"primary", m == primary}});
    }
    return list;
}

} // namespace

nlohmann::json window_op(shell::Shell& shell, const std::string& op,
                         const nlohmann::json& request) {
    // Looked up for every op, though gdk_monitors and pointer do without it; the ops that need a
    // window check for null themselves.
    shell::Window* w = shell::find_window(shell, request.value("label", std::string()));
    if (op == "gtk_window") {
        if (!w)
            return {{"ok", false}, {"error", "no such window"}};
        return {{"ok", true}, {"window", gtk_window_view(*w)}};
    }
    if (op == "gdk_monitors")
        return {{"ok", true}, {"monitors", gdk_monitors()}};
    if (op == "pointer") {
        // Must come before the Xlib calls, since only an X11 display has the connection they use.
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
            return {{"ok", false}, {"error", "no input injection on this display"}};
        // In the X server's own pixels, as a user's mouse would move it.
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        // Screen -1 is the one the pointer is on, and CurrentTime, being 0, means no delay. A
        // missing coordinate counts as 0.
        XTestFakeMotionEvent(display, -1, request.value("x", 0), request.value("y", 0),
                             CurrentTime);
        // Waits until the server has handled the motion, so the pointer has moved before the
        // answer goes out. False keeps the queued events for GDK.
        XSync(display, False);
        return {{"ok", true}};
    }
    if (op == "move") {
        if (!w)
            return {{"ok", false}, {"error", "no such window"}};
        gtk_window_move(w->window, request.value("x", 0), request.value("y", 0));
        return {{"ok", true}};
    }
    if (op == "gtk_set") {
        // Changes made through GTK, as another part of the program could make them.
        if (!w)
            return {{"ok", false}, {"error", "no such window"}};
        // Only the keys present are applied, so one request can change a single property and leave
        // the others alone.
        if (request.contains("decorated"))
            gtk_window_set_decorated(w->window, request["decorated"].get<bool>());
        if (request.contains("deletable"))
            gtk_window_set_deletable(w->window, request["deletable"].get<bool>());
        if (request.contains("resizable"))
            gtk_window_set_resizable(w->window, request["resizable"].get<bool>());
        if (request.contains("sensitive"))
            gtk_widget_set_sensitive(GTK_WIDGET(w->window), request["sensitive"].get<bool>());
        // These three need a window manager to act on them.
        if (request.contains("above"))
            gtk_window_set_keep_above(w->window, request["above"].get<bool>());
        // false is not the same as leaving the key out: it actively takes the window out of
        // fullscreen, and iconify works alike.
        if (request.contains("fullscreen"))
            request["fullscreen"].get<bool>() ? gtk_window_fullscreen(w->window)
                                              : gtk_window_unfullscreen(w->window);
        if (request.contains("iconify"))
            request["iconify"].get<bool>() ? gtk_window_iconify(w->window)
                                           : gtk_window_deiconify(w->window);
        if (request.contains("title"))
            gtk_window_set_title(w->window, request["title"].get<std::string>().c_str());
        // Says the calls were made, not that they have taken effect; a test has to poll gtk_window
        // for the outcome.
        return {{"ok", true}};
    }
    return nullptr;
}

} // namespace tarvex::test
