/*
 * Lets a test drive the running application over a file descriptor, one JSON object a line each
 * way. serve_control sends the greeting, then a detached thread cuts the bytes it reads into lines
 * and hands every parsed request to the GTK thread, where handle picks the work by its "op". Ops
 * that handle does not know itself go to menu_request and then to window_op. Page evaluations and
 * Wayland screenshots are answered later than the request that asked for them, so replies can come
 * out of order and each carries the id of its request.
 */
#include "support/control.hpp"
#include "support/window_view.hpp"

#include "support/control_menus.hpp"

#include "shell/shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

namespace tarvex::test {

namespace {

using nlohmann::json;

// The write side of the connection, held by shared_ptr because the reader thread, queued requests,
// running evaluations and waiting screenshots each need it for as long as they last.
struct Channel {
    int fd;
    std::mutex mutex;

    void send(const json& message) {
        // dump() without an indent puts no line break in its text (one inside a string is
        // escaped), so the "\n" added here is the only one and ends the message.
        std::string line = message.dump() + "\n";
        // Held for the whole line, not for one write, or the pieces of two messages could mix.
        std::lock_guard lock(mutex);
        // write may take only part of the line: with 5000 bytes to send and 4096 taken, off
        // becomes 4096 and the next round sends the last 904.
        for (std::size_t off = 0; off < line.size();) {
            ssize_t n = ::write(fd, line.data() + off, line.size() - off);
            if (n <= 0)
                return;
            off += static_cast<std::size_t>(n);
        }
    }
};

// The window's menu bar as [{title, items: [{label, accelerator}]}]; a separator has no label.
json menu_of(shell::Window& w) {
    json menus = json::array();
    // The bar is looked for only as the first child of the window's box; with anything else in
    // front the answer is an empty array.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* bar =
        children && GTK_IS_MENU_BAR(children->data) ? GTK_WIDGET(children->data) : nullptr;
    // The list is a copy to be freed here, while the widgets in it stay the container's, so bar is
    // still good afterwards.
    g_list_free(children);
    if (!bar)
        return menus;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = tops; t; t = t->next) {
        GtkMenuItem* top = GTK_MENU_ITEM(t->data);
        json items = json::array();
        GList* entries = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(top)));
        for (GList* e = entries; e; e = e->next) {
            json item = json::object();
            if (!GTK_IS_SEPARATOR_MENU_ITEM(e->data)) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(e->data));
                item["label"] = gtk_label_get_text(GTK_LABEL(child));
                guint key = 0;
                GdkModifierType mods{};
                GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(e->data));
                // A widget knows its accelerator closures but not their keys. Each closure leads
                // to its accel group, which is searched for the entry with that very closure, and
                // that entry holds the key. The search ends at the first key found; the entry
                // belongs to the group and is not freed.
                for (GList* c = closures; c && !key; c = c->next) {
                    auto* closure = static_cast<GClosure*>(c->data);
                    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
                    GtkAccelKey* found = gtk_accel_group_find(
                        group,
                        [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
                            return candidate == wanted;
                        },
                        closure);
                    if (found)
                        key = found->accel_key, mods = found->accel_mods;
                }
                g_list_free(closures);
                // With no key there is no name to make and the accelerator is answered as an empty
                // string, so every item but a separator has the field.
                gchar* name = key ? gtk_accelerator_name(key, mods) : nullptr;
                item["accelerator"] = name ? name : "";
                g_free(name);
            }
            items.push_back(item);
        }
        g_list_free(entries);
        menus.push_back({{"title", gtk_menu_item_get_label(top)}, {"items", items}});
    }
    g_list_free(tops);
    return menus;
}

// A snapshot taken from GTK and WebKit at the moment of the call. Title and address may be null
// pointers, from which no JSON string can be made, so they become empty strings; an icon is told
// by its width, with 0 for none.
json window_state(shell::Window& w) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_get_position(w.window, &x, &y);
    const char* uri = webkit_web_view_get_uri(w.view);
    GdkPixbuf* icon = gtk_window_get_icon(w.window);
    return {{"label", w.label},
            {"icon", icon ? gdk_pixbuf_get_width(icon) : 0},
            {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)))},
            {"active", static_cast<bool>(gtk_window_is_active(w.window))},
            {"title", gtk_window_get_title(w.window) ? gtk_window_get_title(w.window) : ""},
            {"url", uri ? uri : ""},
            {"load", w.last_load == shell::PageLoadKind::Failed     ? "failed"
                     : w.last_load == shell::PageLoadKind::Finished ? "finished"
                                                                    : "loading"},
            {"width", width},
            {"height", height},
            {"x", x},
            {"y", y}};
}

// Called for each child of a window to grow the rectangle in data until it covers all of them.
// Hidden children and popovers are left out, as they are not part of the window's own area.
void add_allocation(GtkWidget* child, gpointer data) {
    if (!gtk_widget_get_visible(child) || GTK_IS_POPOVER(child))
        return;
    GtkAllocation a{};
    gtk_widget_get_allocation(child, &a);
    auto* seen = static_cast<GdkRectangle*>(data);
    // A width of 0 marks a rectangle nothing was added to yet. The first child replaces it, since
    // a union with the empty one at (0, 0) would reach back to the origin: a child at (26, 23) of
    // 800 by 600 would give 826 by 623.
    if (seen->width <= 0)
        *seen = a;
    else
        gdk_rectangle_union(seen, &a, seen);
}

// The window as drawn, in the coordinates of its content (below any title bar GTK draws
// itself), the part from (x, y) of the size given or, with no size, the whole window with
// its title bar. On X11 the X server's copy is read. A Wayland client can read none of
// the compositor's: once GDK has handed its buffer over it paints the next frame into a
// fresh, blank one, which is what reading the window there gives; the window's widgets are
// drawn afresh instead, the web view from its last frame.
GdkPixbuf* window_pixels(shell::Window& w, int x, int y, int width = 0, int height = 0) {
    GtkWidget* top = GTK_WIDGET(w.window);
    GdkWindow* gdk_window = gtk_widget_get_window(top);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w.window));
    if (!gdk_window || !content || !gtk_widget_get_mapped(top))
        return nullptr;
    int left = 0, top_y = 0;
    // left and top_y are where the content starts within the toplevel, past the shadow and title
    // bar GTK may draw, and turn content coordinates into the toplevel's.
    gtk_widget_translate_coordinates(content, top, 0, 0, &left, &top_y);
    if (width <= 0) {
        GdkRectangle seen{};
        gtk_container_forall(GTK_CONTAINER(w.window), add_allocation, &seen);
        // seen is in the toplevel's coordinates, so the offset is taken off here and added again
        // below. With the content at (26, 63) and the title bar at (26, 26), x is 0 and y is -37,
        // and the reading starts at (26, 26).
        x = seen.x - left, y = seen.y - top_y, width = seen.width, height = seen.height;
    }
    if (GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk_window)))
        return gdk_pixbuf_get_from_window(gdk_window, left + x, top_y + y, width, height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Moves the wanted corner to (0, 0) of the surface, which is only as large as the part asked
    // for; what falls outside is clipped.
    cairo_translate(cr, -(left + x), -(top_y + y));
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    // The pixbuf has its own copy of the pixels, so the surface can go before it is returned. The
    // caller owns the pixbuf on both display kinds.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    cairo_surface_destroy(surface);
    return pixbuf;
}

// An evaluation in a page that goes away (a navigation) may never be answered by WebKit, so
// every one is answered after a while anyway; whichever comes first wins.
struct EvalJob {
    std::shared_ptr<Channel> channel;
    json id;
    bool answered = false;
    int refs = 2; // WebKit's callback and the time-out

    // Sends the first answer and drops a later one, so the test gets one reply for an id. Both
    // callers run on the GTK main loop, which is why a plain flag and a plain count do without a
    // lock.
    void answer(json body) {
        if (answered)
            return;
        answered = true;
        body["id"] = id;
        channel->send(body);
    }
    // Each of the two holders calls this once, as its last use of the job. The time-out is not
    // cancelled when WebKit answers first, so the job then stays until the time-out has fired too.
    void release() {
        if (--refs == 0)
            delete this;
    }
};

// WebKit's half of the job: turns the script's result or its error into the answer. It may come
// after the time-out, and then only gives up its reference.
void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<EvalJob*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        job->answer({{"ok", false}, {"error", error->message}});
        g_error_free(error);
    } else {
        // undefined has no JSON form and is answered as null. The text is the caller's to free,
        // and json::parse has made its own copy by then.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        json parsed = text ? json::parse(text, nullptr, false) : json();
        g_free(text);
        g_object_unref(value);
        job->answer({{"ok", true}, {"value", parsed}});
    }
    job->release();
}

// The other half of the job. It must run once only, hence G_SOURCE_REMOVE: a second run would drop
// a reference it no longer has.
gboolean eval_timeout(gpointer data) {
    auto* job = static_cast<EvalJob*>(data);
    job->answer({{"ok", false}, {"error", "no answer from the page"}});
    job->release();
    return G_SOURCE_REMOVE;
}

KeySym key_sym(const std::string& name);

// Real key presses through the X server, as a user's would arrive: "ctrl+shift+z".
void press_keys(const std::string& keys) {
    // Holds only for an X11 display; handle turns "key" and "click" away on others before getting
    // here.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    std::vector<KeyCode> held;
    std::stringstream parts(keys);
    std::string part;
    std::vector<std::string> names;
    while (std::getline(parts, part, '+'))
        names.push_back(part);
    // Keys go down in the order written and come up in reverse, as fingers would: "ctrl+shift+z"
    // presses ctrl, shift, z and releases z, shift, ctrl, so the modifiers are down for the whole
    // of the last key.
    for (std::size_t i = 0; i < names.size(); ++i) {
        KeyCode code = XKeysymToKeycode(display, key_sym(names[i]));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        held.push_back(code);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    // Xlib keeps requests in a buffer, and without the flush the keys could wait there. It does
    // not wait for them to take effect, so the reply can reach the test before the page sees the
    // keys.
    XFlush(display);
}

// The three short modifier names are not X keysym names and are mapped by hand; others must be
// spelled as X does, case included, such as "z", "Return" or "F5". Capitals do not add a shift: a
// key code stands for the key, so write "shift+z".
KeySym key_sym(const std::string& name) {
    return name == "ctrl"    ? XK_Control_L
           : name == "shift" ? XK_Shift_L
           : name == "alt"   ? XK_Alt_L
                             : XStringToKeysym(name.c_str());
}

// A real pointer press at a point of the window's web view, with keys ("ctrl", "shift")
// held: button 1 clicks, 4 and 5 turn the wheel up and down.
bool press_button(shell::Window& w, int x, int y, unsigned button, const std::string& keys) {
    GtkWidget* view = GTK_WIDGET(w.view);
    GdkWindow* gdk_window = gtk_widget_get_window(view);
    if (!gdk_window || !gtk_widget_get_mapped(view))
        return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk_window, &ox, &oy);
    // A widget without a window of its own reports its parent's, whose origin is not the widget's,
    // so the place within that window is added.
    if (!gtk_widget_get_has_window(view)) {
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        ox += a.x, oy += a.y;
    }
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int scale = gtk_widget_get_scale_factor(view);
    // GTK counts in scaled units and X in device pixels: at scale 2, an origin of 100 and an x of
    // 10 give 220. The pointer is moved first because a button event carries no position and lands
    // where the pointer is.
    XTestFakeMotionEvent(display, -1, (ox + x) * scale, (oy + y) * scale, CurrentTime);
    std::vector<KeyCode> held;
    std::stringstream parts(keys);
    for (std::string name; std::getline(parts, name, '+');) {
        if (name.empty())
            continue;
        KeyCode code = XKeysymToKeycode(display, key_sym(name));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        held.push_back(code);
    }
    // The modifiers are already down here and come up after the release, so both button events
    // carry them.
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XFlush(display);
    return true;
}

// A screenshot saved ("screenshot") or one pixel read ("pixel") of a window.
void answer_pixels(shell::Shell& shell, Channel& channel, const json& request) {
    auto reply = [&](json body) {
        body["id"] = request.value("id", json());
        channel.send(body);
    };
    // Looked up again by label, not passed in, because a Wayland request gets here a frame later,
    // when the window may be gone.
    shell::Window* w = shell::find_window(shell, request.value("label", std::string()));
    if (request.value("op", "") == "screenshot") {
        GdkPixbuf* pixbuf = w ? window_pixels(*w, 0, 0) : nullptr;
        if (!pixbuf)
            return reply({{"ok", false}, {"error", "no such window on screen"}});
        GError* error = nullptr;
        bool saved =
            gdk_pixbuf_save(pixbuf, request.value("path", "").c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (error)
            g_error_free(error);
        return reply({{"ok", saved}});
    }
    // As drawn, in the coordinates of the window's content.
    GdkPixbuf* pixbuf =
        w ? window_pixels(*w, request.value("x", 0), request.value("y", 0), 1, 1) : nullptr;
    if (!pixbuf)
        return reply({{"ok", false}, {"error", "nothing drawn there"}});
    // p points into the pixbuf, so the unref has to come after the three bytes are read.
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    reply({{"ok", true}, {"rgb", {p[0], p[1], p[2]}}});
    g_object_unref(pixbuf);
}

// A request answered at the window's next frame.
struct Later {
    shell::Shell* shell;
    std::shared_ptr<Channel> channel;
    json request;
    // The clock and the handler's id are kept so that the handler can disconnect itself after its
    // first run.
    GdkFrameClock* clock;
    gulong handler = 0;
};

// Runs on the GTK thread, which is what lets it touch widgets. The order of the branches counts:
// the display check stands before "key" and "click", and the calls that try further ops come after
// those named here.
void handle(shell::Shell& shell, const std::shared_ptr<Channel>& channel, const json& request) {
    const json id = request.value("id", json());
    const std::string op = request.value("op", "");
    auto reply = [&](json body) {
        body["id"] = id;
        channel->send(body);
    };
    auto find = [&]() -> shell::Window* {
        return shell::find_window(shell, request.value("label", std::string()));
    };
    if (op == "windows") {
        json list = json::array();
        for (auto& w : shell.windows)
            list.push_back(window_state(*w));
        GdkRectangle screen{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        reply({{"ok", true}, {"windows", list}, {"screen", {screen.width, screen.height}}});
    } else if (op == "eval") {
        shell::Window* w = find();
        if (!w)
            return reply({{"ok", false}, {"error", "no such window"}});
        std::string script = request.value("script", "");
        // The new job starts with two references, one for the time-out and one for WebKit's
        // callback, both registered right below with the same pointer.
        auto* job = new EvalJob{channel, id};
        g_timeout_add(request.value("timeout_ms", 10000), eval_timeout, job);
        // The script is the body of an async function, so it may await and must return its value:
        // "return 1 + 1" is answered with 2, while "1 + 1" gives undefined and so null.
        webkit_web_view_call_async_javascript_function(w->view, script.c_str(),
                                                       static_cast<gssize>(script.size()), nullptr,
                                                       nullptr, nullptr, nullptr, eval_done, job);
    } else if ((op == "key" || op == "click") && !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        // Injected input goes through XTest; a Wayland compositor offers no such way.
        reply({{"ok", false}, {"error", "no input injection on this display"}});
    } else if (op == "key") {
        press_keys(request.value("keys", ""));
        reply({{"ok", true}});
    } else if (op == "click") {
        shell::Window* w = find();
        bool done = w && press_button(*w, request.value("x", 0), request.value("y", 0),
                                      request.value("button", 1u), request.value("keys", ""));
        reply({{"ok", done}});
    } else if (op == "zoom") {
        shell::Window* w = find();
        if (!w)
            return reply({{"ok", false}, {"error", "no such window"}});
        reply({{"ok", true}, {"zoom", webkit_web_view_get_zoom_level(w->view)}});
    } else if (op == "resize") {
        shell::Window* w = find();
        if (!w)
            return reply({{"ok", false}, {"error", "no such window"}});
        // This only asks for a size, and the window may get it after the reply; "windows" tells
        // the size it has.
        gtk_window_resize(w->window, request.value("width", 1), request.value("height", 1));
        reply({{"ok", true}});
    } else if (op == "screenshot" || op == "pixel") {
        shell::Window* w = find();
        GtkWidget* top = w ? GTK_WIDGET(w->window) : nullptr;
        GdkWindow* gdk_window = top ? gtk_widget_get_window(top) : nullptr;
        if (!gdk_window || GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk_window)) ||
            !gtk_widget_get_mapped(top))
            return answer_pixels(shell, *channel, request);
        // Drawn afresh on Wayland: once the frame's layout is done, as GTK draws only a
        // window whose sizes are settled.
        auto* later = new Later{&shell, channel, request, gdk_window_get_frame_clock(gdk_window)};
        later->handler = g_signal_connect(later->clock, "after-paint",
                                          G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                              // Takes ownership, so the request is freed when the
                                              // handler ends.
                                              std::unique_ptr<Later> l(static_cast<Later*>(data));
                                              g_signal_handler_disconnect(l->clock, l->handler);
                                              answer_pixels(*l->shell, *l->channel, l->request);
                                          }),
                                          later);
        // A window with nothing to redraw may paint no frame, and the request would then stay
        // unanswered.
        gtk_widget_queue_draw(top);
    } else if (op == "emit") {
        // "bytes" (numbers 0 to 255) in place of "payload": a text of those bytes, so a test
        // can send what JSON cannot carry, such as invalid UTF-8.
        json payload = request.value("payload", json());
        if (request.contains("bytes")) {
            // Each number becomes one byte: [104, 105, 255] is "hi" followed by the byte 0xFF. A
            // json string holds such bytes as they are; UTF-8 is checked only when it is dumped.
            std::string bytes;
            for (const auto& b : request["bytes"])
                bytes += static_cast<char>(b.get<int>());
            payload = bytes;
        }
        if (request.contains("target"))
            shell.app.emit_to(request["target"], request.value("event", ""), payload);
        else
            shell.app.emit(request.value("event", ""), payload);
        reply({{"ok", true}});
    } else if (op == "emit_many") {
        // A burst from another thread, the way the runtime's tasks emit: each payload its
        // index, or with "text_size" a text of that many letters.
        auto app = shell.app;
        std::string event = request.value("event", "");
        int count = request.value("count", 0);
        std::size_t text_size = request.value("text_size", std::size_t{0});
        // The join keeps the GTK thread waiting until the last emit has returned, so the reply
        // comes after the whole burst was emitted. A count of 3 sends 0, 1, 2, or with a text_size
        // of 5 three times "xxxxx".
        std::thread([app, event, count, text_size] {
            for (int i = 0; i < count; ++i)
                app.emit(event, text_size ? json(std::string(text_size, 'x')) : json(i));
        }).join();
        reply({{"ok", true}});
    } else if (op == "menu") {
        shell::Window* w = find();
        reply({{"ok", w != nullptr}, {"menu", w ? menu_of(*w) : json()}});
    } else if (op == "clipboard") {
        // GTK runs the main loop while it waits for the clipboard's owner, so other events can be
        // handled before this returns. No text at all is answered as an empty string.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        reply({{"ok", true}, {"text", text ? text : ""}});
        g_free(text);
    } else if (op == "focus") {
        // As a click on the window would.
        shell::Window* w = find();
        if (w)
            shell::focus(*w);
        reply({{"ok", w != nullptr}});
    } else if (op == "user_close") {
        shell::Window* w = find();
        // Goes the way of the title bar's close button, so the application can still refuse, and
        // ok says only that the window was found.
        if (w)
            gtk_window_close(w->window);
        reply({{"ok", w != nullptr}});
    } else if (op == "setting") {
        // A desktop setting changing, as the settings daemon would change it.
        g_object_set(gtk_settings_get_default(), request.value("name", "").c_str(),
                     request.value("value", false) ? TRUE : FALSE, nullptr);
        reply({{"ok", true}});
    } else if (auto answer = menu_request(shell, request)) {
        reply(*answer);
    } else if (op == "exit") {
        // Answered before the exit is asked for, while the connection is still there to carry it.
        reply({{"ok", true}});
        shell.app.exit(request.value("code", 0));
    } else if (json answer = window_op(shell, op, request); !answer.is_null()) {
        reply(answer);
    } else {
        reply({{"ok", false}, {"error", "unknown op " + op}});
    }
}

} // namespace

// The greeting is sent before the reader thread exists, so no reply can come ahead of it.
void serve_control(int fd, const shell::AppHandle& app, json hello) {
    auto channel = std::make_shared<Channel>();
    channel->fd = fd;
    hello["event"] = "started";
    channel->send(hello);
    // The thread sits in read for most of its life and nobody joins it, so it holds its own copies
    // of channel and app. It touches no widget, only bytes and JSON.
    std::thread([channel, app] {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(channel->fd, chunk, sizeof chunk);
            if (n <= 0) {
                // The test is gone: so is the application under test.
                app.exit(0);
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One read may end in the middle of a line or bring several. Every complete line is
            // taken off the front, and the rest stays in buffer for the next read to finish.
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                json request = json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                app.on_main(
                    [channel, request](shell::Shell& shell) { handle(shell, channel, request); });
            }
        }
    }).detach();
}

} // namespace tarvex::test
