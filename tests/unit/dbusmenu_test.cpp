// A menu served with dbusmenu on a session bus of the test's own, read by a host on a second
// connection: changes made in one turn of the main loop reach the host once, as one new
// layout when items came or went, else as the changed items' properties alone.
#include "shell/menus/dbusmenu.hpp"

#include "shell/shell.hpp"
#include "support/process.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvex::shell {
namespace {

using namespace std::chrono_literals;

GDBusConnection* connect_to(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

MenuNodePtr node(MenuNode::Type type, std::string text) {
    auto made = std::make_shared<MenuNode>();
    made->type = type;
    made->text = std::move(text);
    return made;
}

struct Host {
    test::Process daemon{
        "/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {}};
    GDBusConnection* served_on = nullptr; // the program's side
    GDBusConnection* host = nullptr;
    std::vector<std::string> signals; // "LayoutUpdated", "ItemsPropertiesUpdated ids…"
    guint subscription = 0;

    Host() {
        // The served side's calls come on this thread, as on the GTK thread.
        g_main_context_acquire(g_main_context_default());
        EXPECT_TRUE(daemon.wait_for_out(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s));
        std::string address = daemon.out().substr(0, daemon.out().find('\n'));
        served_on = connect_to(address);
        host = connect_to(address);
        subscription = g_dbus_connection_signal_subscribe(
            host, g_dbus_connection_get_unique_name(served_on), "com.canonical.dbusmenu", nullptr,
            "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                GVariant* parameters, gpointer data) {
                std::string seen = signal;
                if (seen == "ItemsPropertiesUpdated") {
                    GVariant* updated = g_variant_get_child_value(parameters, 0);
                    for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
                        gint id = 0;
                        g_variant_get_child(updated, i, "(i@a{sv})", &id, nullptr);
                        seen += " " + std::to_string(id);
                    }
                    g_variant_unref(updated);
                }
                static_cast<Host*>(data)->signals.push_back(seen);
            },
            this, nullptr);
    }
    ~Host() {
        g_dbus_connection_signal_unsubscribe(host, subscription);
        g_object_unref(host);
        g_object_unref(served_on);
        g_main_context_release(g_main_context_default());
    }

    // The whole layout, as a host asks for it. The reply comes after every signal sent
    // before it, so the signals seen then are all that the changes before gave.
    GVariant* layout() {
        GVariant* reply = nullptr;
        g_dbus_connection_call(
            host, g_dbus_connection_get_unique_name(served_on), "/MenuBar",
            "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                *static_cast<GVariant**>(data) =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            },
            &reply);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!reply && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        return reply;
    }

    // The changes' signals: the main loop runs its idle work, then the host syncs.
    std::vector<std::string> after_a_turn() {
        signals.clear();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (GVariant* reply = layout())
            g_variant_unref(reply);
        return signals;
    }
};

// The id the host knows the n-th item of the root by.
int id_at(GVariant* reply, gsize n) {
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    GVariant* child = g_variant_get_child_value(children, n);
    GVariant* item = g_variant_get_variant(child);
    gint id = 0;
    g_variant_get_child(item, 0, "i", &id);
    for (GVariant* v : {item, child, children, root})
        g_variant_unref(v);
    return id;
}

TEST(DbusMenu, ChangesInOneTurnReachTheHostOnceAndPropertiesAlone) {
    Host host;
    Shell shell;
    auto menu = node(MenuNode::Type::Menu, "");
    auto first = node(MenuNode::Type::Item, "First");
    auto second = node(MenuNode::Type::Check, "Second");
    insert(*menu, {first, second}, 0);
    auto served = export_dbus_menu(host.served_on, "/MenuBar", shell, menu);
    ASSERT_NE(served, nullptr);
    GVariant* reply = host.layout();
    ASSERT_NE(reply, nullptr);
    const std::string first_id = std::to_string(id_at(reply, 0));
    const std::string second_id = std::to_string(id_at(reply, 1));
    g_variant_unref(reply);
    EXPECT_EQ(dbus_menu_ids_in_use(), 2u);

    // Items come and go and a text changes: one new layout, nothing else.
    insert(*menu, {node(MenuNode::Type::Item, "Third")}, 2);
    insert(*menu, {node(MenuNode::Type::Item, "Fourth")}, 3);
    first->text = "First again";
    notify(*first, MenuChange::Properties);
    take(*menu, 3);
    EXPECT_EQ(host.after_a_turn(), std::vector<std::string>{"LayoutUpdated"});

    // Properties only, of two items, one of them twice: their new properties at once.
    second->checked = true;
    notify(*second, MenuChange::Properties);
    first->enabled = false;
    notify(*first, MenuChange::Properties);
    notify(*second, MenuChange::Properties);
    EXPECT_EQ(host.after_a_turn(),
              std::vector<std::string>{"ItemsPropertiesUpdated " + second_id + " " + first_id});

    // An item the host was never shown has nothing to update there.
    auto unseen = node(MenuNode::Type::Item, "Unseen");
    insert(*menu, {unseen}, 0);
    EXPECT_EQ(host.after_a_turn(), std::vector<std::string>{"LayoutUpdated"});
    EXPECT_EQ(host.after_a_turn(), std::vector<std::string>{}) << "nothing changed";

    // Another menu served in its place: a new layout, and the old one's ids go.
    set_dbus_menu(*served, node(MenuNode::Type::Menu, ""));
    EXPECT_EQ(host.after_a_turn(), std::vector<std::string>{"LayoutUpdated"});
    EXPECT_EQ(dbus_menu_ids_in_use(), 0u);
    notify(*first, MenuChange::Properties);
    EXPECT_EQ(host.after_a_turn(), std::vector<std::string>{}) << "no longer served";
    served.reset();
    EXPECT_TRUE(menu->watchers.empty());
}

} // namespace
} // namespace tarvex::shell
