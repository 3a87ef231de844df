// Stands in for the desktop portal's OpenURI and the file manager's ShowItems on the
// session bus: each call is answered as the real services answer it and appended to the
// log file named by argv[1] ("OpenURI {uri}", "ShowItems {uri}"). Prints "ready" once both
// names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* introspection = R"(<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

std::string log_path;
int owned = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Written and closed before the answer goes out, so the caller finds it there.
    std::ofstream log(log_path, std::ios::app);
    if (std::string(method) == "OpenURI") {
        const gchar *parent = nullptr, *uri = nullptr;
        g_variant_get(parameters, "(&s&sa{sv})", &parent, &uri, nullptr);
        log << "OpenURI " << uri << "\n";
        log.close();
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
    } else {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        for (const gchar* uri; g_variant_iter_next(uris, "&s", &uri);)
            log << "ShowItems " << uri << "\n";
        g_variant_iter_free(uris);
        log.close();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    if (++owned == 2) {
        std::puts("ready");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    log_path = argv[1];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[1],
                                      &vtable, nullptr, nullptr, nullptr);
    for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.FileManager1"})
        g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, nullptr,
                                     nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
