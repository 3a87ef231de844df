// The tray icon's side on the session bus: a StatusNotifierItem, with its menu served by
// the dbusmenu half, both written over GDBus here. libayatana-appindicator3 would do the
// same with less code, but it has no tooltip and no left-click activation, and it takes
// icons only as files or theme names.
#include "shell/menus/status_notifier.hpp"

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/image.hpp"
#include "shell/menus/dbusmenu.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

namespace tarvex::shell {

namespace {

const char* item_path = "/StatusNotifierItem";
const char* menu_path = "/MenuBar";
// Must stay the same as the interface name in the XML below, for the signals in announce are sent
// under it.
const char* item_interface = "org.kde.StatusNotifierItem";
const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so item_call and item_property see only
// the methods, argument types and properties declared here. A new entry needs its branch there
// too.
const char* introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process, so every icon shares one description.
// The parse error is not asked for, so the XML must stay well formed, with the item's interface
// first.
GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return info->interfaces[0];
}

} // namespace

// Lives from publish to withdraw. It has no destructor of its own to release the cancellable, the
// ids or the connection, so it must end through withdraw and not by a bare reset.
struct Tray::Bus {
    GCancellable* cancel = g_cancellable_new(); // the connecting, and replies still due
    GDBusConnection* connection = nullptr;
    std::string name;
    // Zero means not taken; withdraw gives back only those that are set, so a connection that got
    // halfway can be undone.
    guint owner_id = 0, watch_id = 0, item_id = 0;
    // Whether the name is ours and whether a watcher runs. The two answers come in either order,
    // and register_item waits for both.
    bool named = false, watcher = false;
    std::unique_ptr<DbusMenu> menu;
};

Tray::Tray() = default;

// The bus callbacks carry a bare pointer to the tray, so they have to be stopped before its memory
// goes.
Tray::~Tray() {
    withdraw(*this);
}

// The bus side is not taken down here; the destructor does that at the latest.
void Tray::closed() {
    if (on_closed)
        on_closed(*this);
}

namespace {

using nlohmann::json;

// Takes over the error and frees it, so the caller must not touch it afterwards. It must not be
// null.
void log_error(const std::string& what, GError* error) {
    platform::err_line(what + " (" + error->message + ").");
    g_error_free(error);
}

// Straight RGBA to the protocol's ARGB32 in network byte order.
GVariant* pixmaps(const std::shared_ptr<Image>& icon) {
    // The list holds one size at most. No icon gives an empty list, which is still a valid value
    // of the type.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        GdkPixbuf* p = icon->pixbuf;
        int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
        int stride = gdk_pixbuf_get_rowstride(p);
        // Four bytes are read for each pixel below, so the pixbuf must have an alpha channel.
        const guchar* px = gdk_pixbuf_read_pixels(p);
        std::string argb;
        // Widened before multiplying, so the product is not worked out in int. A 32 by 32 icon
        // takes 4096 bytes.
        argb.reserve(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows are found by the stride, since a pixbuf may pad them beyond w * 4 bytes.
                const guchar* c = px + y * stride + x * 4;
                // Alpha moves to the front: a pixel stored as 11 22 33 80 in hex goes out as 80 11
                // 22 33. Written byte by byte, it comes out the same on any machine's byte order.
                argb += {static_cast<char>(c[3]), static_cast<char>(c[0]), static_cast<char>(c[1]),
                         static_cast<char>(c[2])};
            }
        // The array is copied into the variant, so `argb` may go at the end of the block.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    }
    return g_variant_builder_end(&list);
}

// Reads the tray's fields afresh at each request, so nothing is cached here: whoever changes a
// field calls announce to make the hosts ask again.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    std::string n = name;
    auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
    if (n == "Category")
        return text("ApplicationStatus");
    if (n == "Id")
        return text(tray.id);
    if (n == "Title")
        return text(tray.title);
    if (n == "Status")
        return text(tray.visible ? "Active" : "Passive");
    if (n == "WindowId")
        return g_variant_new_int32(0);
    if (n == "IconPixmap")
        return pixmaps(tray.icon);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap")
        return pixmaps(nullptr);
    if (n == "ToolTip") {
        // The variant is floating and the "@" below takes it over, so it needs no unref. The
        // tooltip goes in the title place of the four; icon name, pictures and longer text stay
        // empty.
        GVariant* none = pixmaps(nullptr);
        return g_variant_new("(s@a(iiay)ss)", "", none, tray.tooltip.c_str(), "");
    }
    // True tells the host to open the menu on a left click instead of calling Activate, so it must
    // be false when there is no menu to open.
    if (n == "ItemIsMenu")
        return g_variant_new_boolean(tray.menu && tray.menu_on_left_click);
    // An object path cannot be an empty string, so having no menu needs a path of its own.
    if (n == "Menu")
        return g_variant_new_object_path(tray.menu ? menu_path : "/NO_DBUSMENU");
    // Only properties of type "s" may reach this line; one of another type needs a branch above,
    // or the reply would not match the XML.
    return text(""); // the icon names and the movie: none
}

// Adds the tray's id to the event, replacing one already there. Without a channel the event is
// dropped.
void send(Tray& tray, json event) {
    event["id"] = tray.id;
    if (tray.channel)
        tray.channel->send(event);
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    platform::require_gtk_thread("tray icon method");
    auto& tray = *static_cast<Tray*>(data);
    std::string m = method;
    if (m == "Scroll") {
        gint delta = 0;
        const gchar* orientation = "";
        // With "&s" the string is borrowed from `parameters` and not to be freed; the JSON makes
        // its own copy.
        g_variant_get(parameters, "(i&s)", &delta, &orientation);
        send(tray, {{"type", "Scroll"}, {"delta", delta}, {"orientation", orientation}});
    } else {
        // The three other methods all take two integers. Activate at 100, 20 becomes a Click with
        // button "Left" and position x 100, y 20; what is neither Activate nor SecondaryActivate
        // is ContextMenu, so "Right". The protocol reports a finished click, hence the single
        // "Up".
        gint x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        const char* button = m == "Activate"            ? "Left"
                             : m == "SecondaryActivate" ? "Middle"
                                                        : "Right";
        send(tray, {{"type", "Click"},
                    {"button", button},
                    {"buttonState", "Up"},
                    {"position", {{"x", x}, {"y", y}}}});
    }
    // Each call must be answered exactly once, even with nothing to return, or the host waits
    // until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable item_vtable = {item_call, item_property, nullptr, {}};

// Is given no tray, as the reply may come after the icon has gone.
void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_debug("tray: registered with the status notifier watcher");
        g_variant_unref(reply);
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error); // the icon went first
    } else {
        log_error("The status area refused the tray icon", error);
    }
}

// With the name owned and a watcher there; again whenever a watcher appears.
void register_item(Tray& tray) {
    auto& bus = *tray.bus;
    if (!bus.named || !bus.watcher)
        return;
    g_dbus_connection_call(bus.connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus.name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, bus.cancel, on_registered, nullptr);
}

// Takes over floating `parameters` in either case. With no connection nobody would consume them,
// so they are sunk and released here.
void emit(Tray& tray, const char* path, const char* interface, const char* signal,
          GVariant* parameters) {
    if (!tray.bus || !tray.bus->connection) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(tray.bus->connection, nullptr, path, interface, signal,
                                       parameters, &error))
        log_error(std::string("The tray icon's ") + signal + " signal could not be sent", error);
}

// On the bus now: the objects, the name, and the watcher's coming and going.
void connected(Tray& tray, GDBusConnection* connection) {
    // Runs on the thread that called publish, so the handlers registered below are delivered to
    // that thread's main context as well.
    auto& bus = *tray.bus;
    // Stored before anything can fail, so that withdraw closes the connection even when the object
    // could not be registered. In that case `menu` stays null and the name is never asked for.
    bus.connection = connection;
    GError* error = nullptr;
    bus.item_id = g_dbus_connection_register_object(connection, item_path, interface_info(),
                                                    &item_vtable, &tray, nullptr, &error);
    if (!bus.item_id)
        return log_error("The tray icon could not be put on the session bus", error);
    // The item and its menu are exported before the name is requested, so a host that sees the
    // name appear finds both objects in place.
    bus.menu = export_dbus_menu(connection, menu_path, *tray.shell, tray.menu);
    bus.owner_id = g_bus_own_name_on_connection(
        connection, bus.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto& tray = *static_cast<Tray*>(data);
            tray.bus->named = true;
            register_item(tray);
        },
        +[](GDBusConnection*, const gchar* name, gpointer data) {
            auto& tray = *static_cast<Tray*>(data);
            tray.bus->named = false;
            platform::err_line(std::string("The tray icon could not keep its name ") + name +
                               " on the session bus.");
        },
        &tray, nullptr);
    // Watching also reports how things stand at the start, so a watcher already running needs no
    // separate query. The icon can start before the desktop's panel and is registered once that
    // appears.
    bus.watch_id = g_bus_watch_name_on_connection(
        connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& tray = *static_cast<Tray*>(data);
            tray.bus->watcher = true;
            register_item(tray);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            g_debug("tray: no status notifier watcher on the bus");
            static_cast<Tray*>(data)->bus->watcher = false;
        },
        &tray, nullptr);
}

// The session bus, found and connected off the GTK thread (finding it may start a bus
// for an X display). A connection of the icon's own: its objects sit at the paths hosts
// look for, which a second icon on a shared connection could not have, and closing it
// tells every host at once that the icon is gone.
void connect_in_thread(GTask* task, gpointer, gpointer, GCancellable* cancel) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    GDBusConnection* connection = nullptr;
    if (address)
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
    g_free(address);
    // The task owns the connection until on_connected takes it; if the icon is withdrawn first,
    // g_object_unref disposes of it.
    if (connection)
        g_task_return_pointer(task, connection, g_object_unref);
    else
        g_task_return_error(task, error);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    auto* connection =
        static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
    // This test has to come before `data` is used. A GTask reports cancellation even when the
    // thread had already succeeded, so a withdrawn tray is not reached from here.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error); // the icon went meanwhile; `data` is gone with it
        return;
    }
    auto& tray = *static_cast<Tray*>(data);
    if (!connection)
        return log_error("The tray icon is not shown, for there is no session bus", error);
    g_debug("tray: on the session bus");
    connected(tray, connection);
}

} // namespace

// Returns at once; the outcome arrives in on_connected. The tray must keep its address until
// withdraw, and one already published must be withdrawn first, since replacing `bus` cancels
// nothing.
void publish(Tray& tray, unsigned serial) {
    tray.bus = std::make_unique<Tray::Bus>();
    // The serial keeps several icons of one process apart: process 4321 with serial 2 gives
    // "org.kde.StatusNotifierItem-4321-2".
    tray.bus->name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
    GTask* task = g_task_new(nullptr, tray.bus->cancel, on_connected, &tray);
    g_task_run_in_thread(task, connect_in_thread);
    // The running task holds its own reference.
    g_object_unref(task);
}

// Undoes publish at whatever stage it has reached. A second call finds no bus and does nothing, so
// calling it before the destructor does no harm.
void withdraw(Tray& tray) {
    if (!tray.bus)
        return;
    auto& bus = *tray.bus;
    // Cancelled first, so that a connect or registration still under way ends as cancelled in its
    // callback and leaves the tray alone.
    g_cancellable_cancel(bus.cancel);
    g_object_unref(bus.cancel);
    // Null while still connecting, or when connecting failed; there is then nothing on the bus to
    // take back.
    if (bus.connection) {
        if (bus.watch_id)
            g_bus_unwatch_name(bus.watch_id);
        if (bus.owner_id)
            g_bus_unown_name(bus.owner_id);
        if (bus.item_id)
            g_dbus_connection_unregister_object(bus.connection, bus.item_id);
        // Goes while the connection it was exported on is still open.
        bus.menu.reset();
        // The host learns from the name going away that the item is gone.
        g_dbus_connection_close(
            bus.connection, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                if (!g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, &error) &&
                    !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
                    log_error("The tray icon's bus connection did not close cleanly", error);
                else if (error)
                    g_error_free(error);
            },
            nullptr);
        // Gives up only the tray's reference; the close under way keeps the connection alive until
        // its callback has run.
        g_object_unref(bus.connection);
    }
    // Last, because `bus` above refers into it.
    tray.bus.reset();
}

// Set the tray's fields before calling this. The title, tooltip and icon signals carry no value
// and only make hosts read the property again, while the status and menu cases send what the
// fields hold now. Before the connection is up nothing is sent, and nothing is lost, as hosts read
// the current fields later.
void announce(Tray& tray, TrayChange change) {
    switch (change) {
    case TrayChange::Title:
        emit(tray, item_path, item_interface, "NewTitle", nullptr);
        break;
    case TrayChange::Tooltip:
        emit(tray, item_path, item_interface, "NewToolTip", nullptr);
        break;
    case TrayChange::Icon:
        emit(tray, item_path, item_interface, "NewIcon", nullptr);
        break;
    case TrayChange::Status:
        emit(tray, item_path, item_interface, "NewStatus",
             g_variant_new("(s)", tray.visible ? "Active" : "Passive"));
        break;
    // The item's interface has no signal for a changed menu, so this goes out as the standard
    // PropertiesChanged.
    case TrayChange::Menu: {
        if (!tray.bus || !tray.bus->connection)
            break;
        // The served menu is switched before the signal, so a host that reacts at once reads the
        // new one. It is null if the item could not be registered.
        if (tray.bus->menu)
            set_dbus_menu(*tray.bus->menu, tray.menu);
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Menu",
                              g_variant_new_object_path(tray.menu ? menu_path : "/NO_DBUSMENU"));
        // Sent along because it depends on the menu too: removing the menu while
        // menu_on_left_click is set turns it from true to false.
        g_variant_builder_add(&changed, "{sv}", "ItemIsMenu",
                              g_variant_new_boolean(tray.menu && tray.menu_on_left_click));
        // The null stands for an empty "as", the list of properties that changed without their
        // values being given.
        emit(
            tray, item_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(s@a{sv}as)", item_interface, g_variant_builder_end(&changed), nullptr));
        break;
    }
    }
}

} // namespace tarvex::shell
