// Stands in for the desktop's status-area host: owns org.kde.StatusNotifierWatcher on the
// session bus and prints "registered {sender} {service}" for every item that registers.
// Prints "ready" once the name is owned. With --refuse it answers every registration with an
// error instead, and prints "refused {service}".
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// Set once in main before the name is requested. Only registrations of items look at it; a host
// that registers gets the normal answer either way.
bool refuse = false;

const char* introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// Both declared methods take a single string, so the argument is unpacked before the method is
// told apart.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
    const gchar* service = nullptr;
    // The & borrows the string from parameters, so it is not freed here and must be used before
    // the invocation is answered.
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && refuse) {
        std::printf("refused %s\n", service);
        // Output to a pipe is buffered in full, and the process stays in its main loop: without
        // the flush a waiting reader would not see the line.
        std::fflush(stdout);
        // Answering uses up the invocation, so this path must leave before the normal answer at
        // the end.
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "no more items here");
    }
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        std::printf("registered %s %s\n", sender, service);
        std::fflush(stdout);
        // With no destination the signal goes to all subscribers, and it leaves before the caller
        // has its reply.
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    // A null value is the empty reply, which fits methods declared without out arguments. Host
    // registrations come straight here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    // Reached for RegisteredStatusNotifierItems: on_call keeps no list, so the answer is an empty
    // array whatever has registered.
    return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};

} // namespace

int main(int argc, char** argv) {
    refuse = argc > 1 && std::strcmp(argv[1], "--refuse") == 0;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The object is in place before the name is requested, so a client that sees the name appear
    // can call it at once.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    // The callback runs from the main loop below. With no callback for a lost name, nothing is
    // printed if another process holds it.
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::puts("ready");
            std::fflush(stdout);
        },
        nullptr, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
