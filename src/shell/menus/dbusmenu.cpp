// A menu tree on the session bus (com.canonical.dbusmenu): one function per method, the
// items' properties as hosts read them, and the changes announced once per burst.
#include "shell/menus/dbusmenu.hpp"

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/image.hpp"
#include "shell/menus/accelerator.hpp"
#include "shell/menus/gtk_view.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <climits>
#include <set>

namespace tarvex::shell {

namespace {

const char* menu_interface = "com.canonical.dbusmenu";

const char* introspection = R"XML(<node>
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

GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return info->interfaces[0];
}

// Every property an item can have; those it lacks now are "removed" when it changes.
const char* const property_names[] = {"type",        "label",        "enabled",          "visible",
                                      "toggle-type", "toggle-state", "children-display", "shortcut",
                                      "icon-data"};

std::size_t ids_in_use = 0;

const MenuNodePtr& served_root(DbusMenu& served) {
    return served.menu ? served.menu : served.empty;
}

// The id hosts know the node by, given when it is first shown.
int id_of(DbusMenu& served, const MenuNodePtr& node) {
    if (node == served_root(served))
        return 0;
    if (auto it = served.ids.find(node.get()); it != served.ids.end()) {
        if (served.nodes[it->second].lock() == node)
            return it->second;
        // A node freed since, whose address a new one took.
        served.nodes.erase(it->second);
        served.ids.erase(it);
        --ids_in_use;
    }
    // Wraps after 2^31 ids, past those still in use.
    while (served.nodes.count(served.next_id))
        served.next_id = served.next_id == INT_MAX ? 1 : served.next_id + 1;
    int id = served.next_id;
    served.next_id = id == INT_MAX ? 1 : id + 1;
    served.nodes[id] = node;
    served.ids[node.get()] = id;
    ++ids_in_use;
    return id;
}

// Only a node in the served tree: an id the host kept may name an item since removed.
MenuNodePtr node_of(DbusMenu& served, int id) {
    if (id == 0)
        return served_root(served);
    auto it = served.nodes.find(id);
    MenuNodePtr node = it == served.nodes.end() ? nullptr : it->second.lock();
    if (!node || &root_of(*node) != served_root(served).get())
        return nullptr;
    return node;
}

// Drops the ids of nodes gone or no longer in the tree.
void prune(DbusMenu& served) {
    for (auto it = served.nodes.begin(); it != served.nodes.end();) {
        MenuNodePtr node = it->second.lock();
        if (node && &root_of(*node) == served_root(served).get()) {
            ++it;
            continue;
        }
        std::erase_if(served.ids, [&](const auto& entry) { return entry.second == it->first; });
        it = served.nodes.erase(it);
        --ids_in_use;
    }
}

// "Ctrl+Shift+Z" as dbusmenu's [["Control", "Shift", "z"]].
GVariant* shortcut(const std::string& accelerator) {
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
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
    return g_variant_builder_end(&all);
}

// The node's properties, all of them or those wanted.
GVariant* properties(const MenuNode& node, const std::set<std::string>& wanted) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
        if (wanted.empty() || wanted.count(name))
            g_variant_builder_add(&b, "{sv}", name, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    };
    using T = MenuNode::Type;
    if (node.type == T::Menu) {
        add("children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&b);
    }
    if (node.is_separator()) {
        add("type", g_variant_new_string("separator"));
        return g_variant_builder_end(&b);
    }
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
    if (!node.accelerator.empty() && !gtk_accelerator(node.accelerator).empty())
        add("shortcut", shortcut(node.accelerator));
    if (node.type == T::Icon && node.icon) {
        gchar* png = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        if (gdk_pixbuf_save_to_buffer(node.icon->pixbuf, &png, &size, "png", &error, nullptr)) {
            add("icon-data",
                g_variant_new_from_data(G_VARIANT_TYPE("ay"), png, size, TRUE, g_free, png));
        } else {
            platform::err_line(std::string("A tray menu item's icon could not be written as "
                                           "PNG: ") +
                               error->message + ".");
            g_error_free(error);
        }
    }
    return g_variant_builder_end(&b);
}

GVariant* layout(DbusMenu& served, const MenuNodePtr& node, int depth,
                 const std::set<std::string>& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
        for (const auto& item : node->items)
            g_variant_builder_add(&children, "v", layout(served, item, depth - 1, wanted));
    return g_variant_new("(i@a{sv}@av)", id_of(served, node), properties(*node, wanted),
                         g_variant_builder_end(&children));
}

std::set<std::string> names_of(GVariantIter* iter) {
    std::set<std::string> names;
    for (const gchar* s; g_variant_iter_next(iter, "&s", &s);)
        names.insert(s);
    g_variant_iter_free(iter);
    return names;
}

void clicked(DbusMenu& served, const MenuNodePtr& node) {
    if (!node || !node->enabled || node->is_container())
        return;
    if (node->type == MenuNode::Type::Check)
        set_checked(*served.shell, *node, !node->checked);
    activate(*served.shell, node, 0);
}

void get_layout(DbusMenu& served, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint parent = 0, depth = -1;
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(iias)", &parent, &depth, &names);
    // Any negative depth is the whole tree, and no tree is deeper than menus nest.
    if (depth < 0 || depth > menu_depth_limit + 1)
        depth = menu_depth_limit + 1;
    auto wanted = names_of(names);
    auto node = node_of(served, parent);
    if (!node)
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", served.revision, layout(served, node, depth, wanted)));
}

void get_group_properties(DbusMenu& served, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
    GVariantIter *ids = nullptr, *names = nullptr;
    g_variant_get(parameters, "(aias)", &ids, &names);
    auto wanted = names_of(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gint id; g_variant_iter_next(ids, "i", &id);)
        if (auto node = node_of(served, id))
            g_variant_builder_add(&out, "(i@a{sv})", id, properties(*node, wanted));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

void get_property(DbusMenu& served, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    auto node = node_of(served, id);
    GVariant* props = node ? properties(*node, {name}) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props)
        g_variant_unref(g_variant_ref_sink(props));
    if (!value)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "no property %s of item %d", name, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
}

void event(DbusMenu& served, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
    bool click = std::string(name) == "clicked";
    // Answered first: the activation may change or remove the menu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click)
        clicked(served, node_of(served, id));
}

void event_group(DbusMenu& served, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<MenuNodePtr> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint id = 0;
    const gchar* name = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &name, nullptr, nullptr)) {
        auto node = node_of(served, id);
        if (!node)
            g_variant_builder_add(&errors, "i", id);
        else if (std::string(name) == "clicked")
            chosen.push_back(node);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& node : chosen)
        clicked(served, node);
}

// The menu is always current: nothing to update before it shows.
void about_to_show(DbusMenu&, GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void about_to_show_group(DbusMenu&, GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr), g_variant_new("ai", nullptr)));
}

using Method = void (*)(DbusMenu&, GVariant*, GDBusMethodInvocation*);
const std::pair<const char*, Method> methods[] = {
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_property},
    {"Event", event},
    {"EventGroup", event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    platform::require_gtk_thread("dbusmenu method");
    for (const auto& [name, run] : methods)
        if (std::string(name) == method)
            return run(*static_cast<DbusMenu*>(data), parameters, invocation);
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
    std::string n = name;
    if (n == "Version")
        return g_variant_new_uint32(3);
    if (n == "TextDirection")
        return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl"
                                                                                           : "ltr");
    if (n == "Status")
        return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};

void emit(DbusMenu& served, const char* signal, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(served.connection, nullptr, "/MenuBar", menu_interface,
                                       signal, parameters, &error)) {
        platform::err_line(std::string("The tray menu's ") + signal +
                           " signal could not be sent: " + error->message + ".");
        g_error_free(error);
    }
}

// The changed items with all their properties, and the properties they no longer have.
void announce_properties(DbusMenu& served) {
    GVariantBuilder updated, removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    std::set<int> seen;
    for (int id : served.properties_changed) {
        auto node = node_of(served, id);
        if (!node || !seen.insert(id).second)
            continue;
        GVariant* props = g_variant_ref_sink(properties(*node, {}));
        GVariantBuilder gone;
        g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
        for (const char* name : property_names) {
            if (GVariant* value = g_variant_lookup_value(props, name, nullptr))
                g_variant_unref(value);
            else
                g_variant_builder_add(&gone, "s", name);
        }
        g_variant_builder_add(&updated, "(i@a{sv})", id, props);
        g_variant_builder_add(&removed, "(i@as)", id, g_variant_builder_end(&gone));
        g_variant_unref(props);
    }
    emit(served, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                       g_variant_builder_end(&removed)));
}

gboolean flush(gpointer data) {
    platform::require_gtk_thread("dbusmenu announcement");
    auto& served = *static_cast<DbusMenu*>(data);
    served.idle = 0;
    if (served.layout_changed) {
        prune(served);
        ++served.revision;
        emit(served, "LayoutUpdated", g_variant_new("(ui)", served.revision, 0));
    } else if (!served.properties_changed.empty()) {
        announce_properties(served);
    }
    served.layout_changed = false;
    served.properties_changed.clear();
    return G_SOURCE_REMOVE;
}

void schedule(DbusMenu& served) {
    if (!served.idle)
        served.idle = g_idle_add(flush, &served);
}

void changed(DbusMenu& served, MenuNode& node, MenuChange change) {
    if (change == MenuChange::Items) {
        served.layout_changed = true;
    } else {
        // A node the hosts were never shown has nothing to update there.
        auto it = served.ids.find(&node);
        if (it == served.ids.end())
            return;
        served.properties_changed.push_back(it->second);
    }
    schedule(served);
}

void watch(DbusMenu& served) {
    if (served.menu)
        served.menu->watchers.push_back({&served, [&served](MenuNode& node, MenuChange change) {
                                             changed(served, node, change);
                                         }});
}

void unwatch(DbusMenu& served) {
    if (served.menu)
        std::erase_if(served.menu->watchers,
                      [&](const MenuNode::Watcher& w) { return w.key == &served; });
}

} // namespace

DbusMenu::~DbusMenu() {
    unwatch(*this);
    if (idle)
        g_source_remove(idle);
    ids_in_use -= nodes.size();
    if (registration)
        g_dbus_connection_unregister_object(connection, registration);
    if (connection)
        g_object_unref(connection);
}

std::unique_ptr<DbusMenu> export_dbus_menu(GDBusConnection* connection, const char* path,
                                           Shell& shell, MenuNodePtr menu) {
    auto served = std::make_unique<DbusMenu>();
    served->shell = &shell;
    served->empty = std::make_shared<MenuNode>();
    served->empty->type = MenuNode::Type::Menu;
    GError* error = nullptr;
    served->registration = g_dbus_connection_register_object(
        connection, path, interface_info(), &vtable, served.get(), nullptr, &error);
    if (!served->registration) {
        platform::err_line(std::string("The tray menu could not be put on the session bus: ") +
                           error->message + ".");
        g_error_free(error);
        return nullptr;
    }
    served->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    served->menu = std::move(menu);
    watch(*served);
    return served;
}

void set_dbus_menu(DbusMenu& served, MenuNodePtr menu) {
    unwatch(served);
    served.menu = std::move(menu);
    watch(served);
    served.layout_changed = true;
    schedule(served);
}

std::size_t dbus_menu_ids_in_use() {
    return ids_in_use;
}

} // namespace tarvex::shell
