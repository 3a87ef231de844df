// The tray icon's side on the session bus: a StatusNotifierItem and its menu exported with
// the dbusmenu protocol, both written over GDBus here. libayatana-appindicator3 would do
// the same with less code, but it has no tooltip and no left-click activation, and it
// takes icons only as files or theme names.
#include "shell/plugins/tray.hpp"

#include "shell/menu.hpp"
#include "shell/shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <set>

namespace tarvex::shell {

namespace {

// The object paths are the same for every tray, which works because each tray has its own
// connection. `watcher_name` serves both as the bus name to watch and as the interface to call on
// it.
const char* item_path = "/StatusNotifierItem";
const char* menu_path = "/MenuBar";
const char* item_interface = "org.kde.StatusNotifierItem";
const char* menu_interface = "com.canonical.dbusmenu";
const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach the handlers, which
// therefore unpack arguments without testing their types. The order of the two interfaces matters:
// publish takes the item as index 0 and the menu as index 1.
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
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process, since every tray registers from the
// same description.
GDBusNodeInfo* interfaces() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return info;
}

// Counts across all trays, so that two of them in one process get different bus names.
unsigned next_item = 1;

} // namespace

// What a tray has on the bus between publish and withdraw. The connection is the tray's own and is
// closed with it. It stays null when there is no session bus, and the ids then stay 0, which
// withdraw reads as nothing to undo.
struct Tray::Bus {
    GDBusConnection* connection = nullptr;
    std::string name;
    guint owner_id = 0, watch_id = 0, item_id = 0, menu_id = 0;
    // `named` is set once the bus name is owned, `watcher` while a watcher is present;
    // register_item needs both.
    bool named = false, watcher = false;
    // Goes up with each menu change and is sent with every layout, so that a host can tell an old
    // layout from a new one.
    unsigned revision = 1;
};

Tray::Tray() = default;

// The handlers on the bus hold a plain pointer to this tray, so they have to be removed before it
// goes.
Tray::~Tray() {
    withdraw(*this);
}

namespace {

using nlohmann::json;

// Straight RGBA to the protocol's ARGB32 in network byte order.
GVariant* pixmaps(const std::shared_ptr<Image>& icon) {
    // Returns a floating value for the caller to hand on. Without an icon the list is empty, which
    // is how the protocol says there is no pixmap.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        GdkPixbuf* p = icon->pixbuf;
        int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
        // Rows may be padded, so each one starts at a multiple of the stride and not of the width
        // times 4.
        int stride = gdk_pixbuf_get_rowstride(p);
        const guchar* px = gdk_pixbuf_read_pixels(p);
        std::string argb;
        argb.reserve(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Steps four bytes a pixel, so the pixbuf has to carry an alpha channel.
                const guchar* c = px + y * stride + x * 4;
                // Written byte by byte, so the result does not depend on the machine's byte order:
                // R 11, G 22, B 33, A FF becomes FF 11 22 33.
                argb += {static_cast<char>(c[3]), static_cast<char>(c[0]), static_cast<char>(c[1]),
                         static_cast<char>(c[2])};
            }
        // Copies the bytes, so `argb` may end with this block.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    }
    return g_variant_builder_end(&list);
}

// Values are read from the tray at the moment the host asks. Nothing is cached here, so a change
// needs only its signal from announce for the host to fetch the new value.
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
        // The "@" below takes over this floating value, so it needs no release of its own. The
        // tooltip goes in as the title, with the icon name and the longer description left empty.
        GVariant* none = pixmaps(nullptr);
        return g_variant_new("(s@a(iiay)ss)", "", none, tray.tooltip.c_str(), "");
    }
    // Tells the host to open the menu on a left click instead of calling Activate; never true
    // without a menu.
    if (n == "ItemIsMenu")
        return g_variant_new_boolean(tray.menu && tray.menu_on_left_click);
    // An object path cannot be empty, so a tray without a menu names one at which nothing is
    // registered.
    if (n == "Menu")
        return g_variant_new_object_path(tray.menu ? menu_path : "/NO_DBUSMENU");
    return text(""); // the icon names and the movie: none
}

// Adds the tray's id to an event and passes it to the page; with no channel the event is dropped.
void send(Tray& tray, json event) {
    event["id"] = tray.id;
    if (tray.channel)
        tray.channel->send(event);
}

// Turns the host's calls into page events. Scroll has arguments of its own; the other three
// methods share two coordinates and differ only in the button reported.
void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    std::string m = method;
    if (m == "Scroll") {
        gint delta = 0;
        const gchar* orientation = "";
        // "&s" borrows the text from `parameters`, which outlives this call; the event gets its
        // own copy.
        g_variant_get(parameters, "(i&s)", &delta, &orientation);
        send(tray, {{"type", "Scroll"}, {"delta", delta}, {"orientation", orientation}});
    } else {
        gint x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        // Only ContextMenu is left for the last case, as the interface declares no further method.
        const char* button = m == "Activate"            ? "Left"
                             : m == "SecondaryActivate" ? "Middle"
                                                        : "Right";
        // The protocol reports a finished click, not a press and a release, so "Up" is the only
        // state sent.
        send(tray, {{"type", "Click"},
                    {"button", button},
                    {"buttonState", "Up"},
                    {"position", {{"x", x}, {"y", y}}}});
    }
    // These methods return nothing, but the host still waits for a reply; null stands for the
    // empty one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// dbusmenu ids: 0 is the menu itself, every other node has its own while it lives.
int id_of(const std::shared_ptr<MenuNode>& node, bool root) {
    return root ? 0 : dbus_id_of(node);
}

// Only a node in this tray's menu: an id the host kept may name an item since removed.
std::shared_ptr<MenuNode> node_of(Tray& tray, int id) {
    if (id == 0)
        return tray.menu;
    auto node = node_by_dbus_id(id);
    // Climbs to the top of the node's tree and compares addresses, so an unknown id, an item taken
    // out of the menu and an item of another tray's menu all give null.
    if (!node || !tray.menu || &root_of(*node) != tray.menu.get())
        return nullptr;
    return node;
}

// "Ctrl+Shift+Z" as dbusmenu's [["Control", "Shift", "z"]].
GVariant* shortcut(const std::string& accelerator) {
    // To be called only when gtk_accelerator has a form for the text, as properties checks first;
    // otherwise there would be no key to name.
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(accelerator).c_str(), &key, &mods);
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    if (mods & GDK_CONTROL_MASK)
        g_variant_builder_add(&keys, "s", "Control");
    if (mods & GDK_MOD1_MASK)
        g_variant_builder_add(&keys, "s", "Alt");
    if (mods & GDK_SHIFT_MASK)
        g_variant_builder_add(&keys, "s", "Shift");
    if (mods & GDK_SUPER_MASK)
        g_variant_builder_add(&keys, "s", "Super");
    g_variant_builder_add(&keys, "s", gdk_keyval_name(key));
    // The outer list is for sequences of key presses; a menu item has just one, so it holds a
    // single entry.
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
    return g_variant_builder_end(&all);
}

// The properties of one node as dbusmenu names them. An empty `wanted` means all of them, as the
// protocol has it; otherwise only the names listed are included.
GVariant* properties(const MenuNode& node, const std::set<std::string>& wanted) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Takes over `value` in both cases. One that is not wanted is still floating, so it is sunk
    // first and then released; otherwise it would leak.
    auto add = [&](const char* name, GVariant* value) {
        if (wanted.empty() || wanted.count(name))
            g_variant_builder_add(&b, "{sv}", name, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    };
    using T = MenuNode::Type;
    if (node.type == T::Menu)
        add("children-display", g_variant_new_string("submenu"));
    else if (node.is_separator())
        add("type", g_variant_new_string("separator"));
    else {
        // A single underscore would vanish and underline the next letter, so it is doubled: "a_b"
        // is sent as "a__b".
        std::string label; // "_" marks a mnemonic there
        for (char c : node.text)
            label += c == '_' ? std::string("__") : std::string(1, c);
        add("label", g_variant_new_string(label.c_str()));
        add("enabled", g_variant_new_boolean(node.enabled));
        add("visible", g_variant_new_boolean(TRUE));
        if (node.type == T::Check) {
            add("toggle-type", g_variant_new_string("checkmark"));
            add("toggle-state", g_variant_new_int32(node.checked ? 1 : 0));
        }
        if (node.type == T::Submenu)
            add("children-display", g_variant_new_string("submenu"));
        // An accelerator that GTK has no form for is left out, and the item is shown without one.
        if (!node.accelerator.empty() && !gtk_accelerator(node.accelerator).empty())
            add("shortcut", shortcut(node.accelerator));
        // Sent as PNG data, so no icon file is needed. If encoding fails, the item simply has no
        // icon.
        if (node.type == T::Icon && node.icon) {
            gchar* png = nullptr;
            gsize size = 0;
            if (gdk_pixbuf_save_to_buffer(node.icon->pixbuf, &png, &size, "png", nullptr,
                                          nullptr)) {
                // The buffer is handed over without a copy, and g_free runs when the value is
                // released.
                add("icon-data",
                    g_variant_new_from_data(G_VARIANT_TYPE("ay"), png, size, TRUE, g_free, png));
            }
        }
    }
    return g_variant_builder_end(&b);
}

// Builds a node and its children down to `depth` levels: 0 gives the node with an empty list, 1
// adds its direct items. `root` marks the menu itself, which is sent under id 0.
GVariant* layout(Tray& tray, const std::shared_ptr<MenuNode>& node, bool root, int depth,
                 const std::set<std::string>& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
        for (const auto& item : node->items)
            g_variant_builder_add(&children, "v", layout(tray, item, false, depth - 1, wanted));
    return g_variant_new("(i@a{sv}@av)", id_of(node, root), properties(*node, wanted),
                         g_variant_builder_end(&children));
}

// Reads the iterator to its end and copies the names; freeing the iterator is left to the caller.
std::set<std::string> names_of(GVariantIter* iter) {
    std::set<std::string> names;
    for (const gchar* s; g_variant_iter_next(iter, "&s", &s);)
        names.insert(s);
    return names;
}

// Ignores a null node, a disabled one and a container: the host may act on a layout from before
// the last change. A check item is toggled before its activation, as the host only reports the
// click.
void clicked(Tray& tray, const std::shared_ptr<MenuNode>& node) {
    if (!node || !node->enabled || node->is_container())
        return;
    if (node->type == MenuNode::Type::Check)
        set_checked(*tray.shell, *node, !node->checked);
    activate(*tray.shell, node, 0);
}

// Handles every method of the menu interface. Each branch answers its invocation exactly once, and
// the error paths return at once so that no second answer follows.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& tray = *static_cast<Tray*>(data);
    std::string m = method;
    // An empty menu when the tray has none.
    auto root = tray.menu;
    if (!root) {
        root = std::make_shared<MenuNode>();
        root->type = MenuNode::Type::Menu;
    }
    if (m == "GetLayout") {
        gint parent = 0, depth = -1;
        GVariantIter* names = nullptr;
        // "as" yields a newly allocated iterator, which has to be freed; the same goes for the
        // lists in the branches below.
        g_variant_get(parameters, "(iias)", &parent, &depth, &names);
        // Any negative depth is the whole tree, and no tree is deeper than menus nest.
        if (depth < 0 || depth > menu_depth_limit + 1)
            depth = menu_depth_limit + 1;
        auto wanted = names_of(names);
        g_variant_iter_free(names);
        auto node = parent == 0 ? root : node_of(tray, parent);
        if (!node)
            return g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
        // The revision goes out with the layout, so the host can match it against the one in
        // LayoutUpdated.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", tray.bus->revision,
                                      layout(tray, node, parent == 0, depth, wanted)));
    } else if (m == "GetGroupProperties") {
        GVariantIter *ids = nullptr, *names = nullptr;
        g_variant_get(parameters, "(aias)", &ids, &names);
        auto wanted = names_of(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        // An id that no longer names an item is passed over, so the answer may hold fewer entries
        // than were asked for.
        for (gint id; g_variant_iter_next(ids, "i", &id);)
            if (auto node = id == 0 ? root : node_of(tray, id))
                g_variant_builder_add(&out, "(i@a{sv})", id, properties(*node, wanted));
        g_variant_iter_free(ids);
        g_variant_iter_free(names);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
        gint id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        auto node = id == 0 ? root : node_of(tray, id);
        // Asking for a single name builds just that property and skips the rest, such as encoding
        // the icon.
        GVariant* props = node ? properties(*node, {name}) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        // `props` is still floating, so it is sunk and released here; `value` holds a reference of
        // its own and stays valid.
        if (props)
            g_variant_unref(g_variant_ref_sink(props));
        // Covers both an unknown item and a property the item does not have, such as
        // "toggle-state" on a plain one.
        if (!value)
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                         G_DBUS_ERROR_INVALID_ARGS,
                                                         "no property %s of item %d", name, id);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The reply has taken its own reference, so the one from the lookup is dropped.
        g_variant_unref(value);
    } else if (m == "Event") {
        gint id = 0;
        const gchar* event = nullptr;
        // The event's data and timestamp are not used; null skips them.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        // Answered first: the activation may change or remove the menu.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Hosts also report hovering, opening and closing; these are answered and otherwise
        // ignored.
        if (std::string(event) == "clicked")
            clicked(tray, node_of(tray, id));
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        // Clicks are collected first and run after the answer. The shared pointers keep each node
        // alive even if an earlier click in the group removes it from the menu.
        std::vector<std::shared_ptr<MenuNode>> chosen;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            auto node = node_of(tray, id);
            // Reported back in the reply, so one stale id does not stop the rest of the group.
            if (!node)
                g_variant_builder_add(&errors, "i", id);
            else if (std::string(event) == "clicked")
                chosen.push_back(node);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (const auto& node : chosen)
            clicked(tray, node);
    } else if (m == "AboutToShow") {
        // No update is needed before showing: a change to the menu is announced by LayoutUpdated
        // when it happens.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
        // Only AboutToShowGroup is left here; both its lists, the updates needed and the unknown
        // ids, are empty.
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr), g_variant_new("ai", nullptr)));
    }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer) {
    std::string n = name;
    if (n == "Version")
        return g_variant_new_uint32(3);
    // Follows GTK's default direction, so the host lays the menu out the same way as the
    // application's own widgets.
    if (n == "TextDirection")
        return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl"
                                                                                           : "ltr");
    if (n == "Status")
        return g_variant_new_string("normal");
    // The only property left is IconThemePath, a list of strings and not a single text as on the
    // item.
    return g_variant_new_strv(nullptr, 0);
}

// The null entry is the setter: the description declares every property as read-only.
const GDBusInterfaceVTable item_vtable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable menu_vtable = {menu_call, menu_property, nullptr, {}};

// With the name owned and a watcher there; again whenever a watcher appears.
void register_item(Tray& tray) {
    auto& bus = *tray.bus;
    // The name and the watcher may turn up in either order; the callback that comes second gets
    // past this check and registers.
    if (!bus.named || !bus.watcher)
        return;
    // Sent without waiting for a reply, so a slow watcher does not hold up the main loop.
    g_dbus_connection_call(bus.connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus.name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Takes over `parameters` whether or not the tray is on the bus, so a caller may build them
// without checking first. With no destination given, the signal goes to every listener.
void emit(Tray& tray, const char* path, const char* interface, const char* signal,
          GVariant* parameters) {
    if (tray.bus && tray.bus->connection)
        g_dbus_connection_emit_signal(tray.bus->connection, nullptr, path, interface, signal,
                                      parameters, nullptr);
    else if (parameters)
        g_variant_unref(g_variant_ref_sink(parameters));
}

} // namespace

// Puts the tray on the bus. The handlers get its address, so it must stay in place until withdraw.
// Failing to reach the bus is not an error: the tray exists but is not shown.
void publish(Tray& tray) {
    tray.bus = std::make_unique<Tray::Bus>();
    auto& bus = *tray.bus;
    GError* error = nullptr;
    // Opens a connection of its own instead of GLib's shared one, so that the fixed object paths
    // do not collide between trays and withdraw can close it without affecting others.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
        bus.connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    if (error)
        g_error_free(error);
    if (!bus.connection)
        return; // no session bus: nothing to show it on
    // Both objects are in place before the name is requested, so a host that sees the name finds
    // them there.
    bus.item_id =
        g_dbus_connection_register_object(bus.connection, item_path, interfaces()->interfaces[0],
                                          &item_vtable, &tray, nullptr, nullptr);
    bus.menu_id =
        g_dbus_connection_register_object(bus.connection, menu_path, interfaces()->interfaces[1],
                                          &menu_vtable, &tray, nullptr, nullptr);
    // The second tray of process 4242 becomes "org.kde.StatusNotifierItem-4242-2".
    bus.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(next_item++);
    // The callback runs later from the main loop, when `tray.bus` is fully set up.
    bus.owner_id = g_bus_own_name_on_connection(
        bus.connection, bus.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto& tray = *static_cast<Tray*>(data);
            tray.bus->named = true;
            register_item(tray);
        },
        nullptr, &tray, nullptr);
    // Reports a watcher already running as well as one that starts later, so a restarted desktop
    // panel gets the item registered again.
    bus.watch_id = g_bus_watch_name_on_connection(
        bus.connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& tray = *static_cast<Tray*>(data);
            tray.bus->watcher = true;
            register_item(tray);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<Tray*>(data)->bus->watcher = false;
        },
        &tray, nullptr);
}

// May be called at any time, also twice or before publish: without a bus there is nothing to do.
void withdraw(Tray& tray) {
    if (!tray.bus)
        return;
    auto& bus = *tray.bus;
    if (bus.connection) {
        // The watch and the name go first, as their callbacks use `tray.bus`, which is reset at
        // the end.
        if (bus.watch_id)
            g_bus_unwatch_name(bus.watch_id);
        if (bus.owner_id)
            g_bus_unown_name(bus.owner_id);
        if (bus.item_id)
            g_dbus_connection_unregister_object(bus.connection, bus.item_id);
        if (bus.menu_id)
            g_dbus_connection_unregister_object(bus.connection, bus.menu_id);
        // The host learns from the name going away that the item is gone.
        g_dbus_connection_close(bus.connection, nullptr, nullptr, nullptr);
        // Closing goes on in the background and holds a reference of its own, so ours can be
        // dropped right away.
        g_object_unref(bus.connection);
    }
    tray.bus.reset();
}

// Tells the host what changed, after the tray's fields have been set. The title, tooltip and icon
// signals carry no value; the host reads the property again through item_property.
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
        // This signal carries the new value itself, in the same words as the Status property.
        emit(tray, item_path, item_interface, "NewStatus",
             g_variant_new("(s)", tray.visible ? "Active" : "Passive"));
        break;
    case TrayChange::Menu:
    case TrayChange::MenuItems:
        // The revision below is reached through the bus directly, so the check in emit would come
        // too late.
        if (!tray.bus)
            break;
        // Raised before the signal: a host that asks at once gets the number it was told, such as
        // 2 after the first change.
        ++tray.bus->revision;
        // Parent 0 says the whole menu is to be fetched again, whichever item changed.
        emit(tray, menu_path, menu_interface, "LayoutUpdated",
             g_variant_new("(ui)", tray.bus->revision, 0));
        // A menu set, replaced or removed also changes two properties of the item. The item
        // interface has no signal for them, so the standard PropertiesChanged carries their new
        // values.
        if (change == TrayChange::Menu) {
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(
                &changed, "{sv}", "Menu",
                g_variant_new_object_path(tray.menu ? menu_path : "/NO_DBUSMENU"));
            g_variant_builder_add(&changed, "{sv}", "ItemIsMenu",
                                  g_variant_new_boolean(tray.menu && tray.menu_on_left_click));
            // The null at the end is the empty list of properties that changed without a value
            // being sent.
            emit(tray, item_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                 g_variant_new("(s@a{sv}as)", item_interface, g_variant_builder_end(&changed),
                               nullptr));
        }
        break;
    }
}

} // namespace tarvex::shell
