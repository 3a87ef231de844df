// The tray group from the dashboard: the icon on a private session bus, registering with a
// stand-in StatusNotifierWatcher once one is there, its properties and menu as a host reads
// them over D-Bus, clicks and menu choices reaching the page, the menu's ids living and
// going with its items, layouts of any depth, and the commands working with no host and with
// no bus at all.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <set>

#include <gio/gio.h>

#include <climits>

namespace tarvex::test {
namespace {

using nlohmann::json;

// A session bus of the test's own.
struct Bus {
    // The daemon stays in the foreground, so this process is the bus itself, and it prints its
    // address on descriptor 1, which is standard output. Members are destroyed after the
    // destructor's body, so the bus is still there when the connection is let go.
    Process daemon{"/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {}};
    std::string address;
    GDBusConnection* connection = nullptr;

    Bus() {
        // The address is one line, so the newline is the sign that all of it has been printed.
        EXPECT_TRUE(daemon.wait_for_out(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s));
        address = daemon.out().substr(0, daemon.out().find('\n'));
        // The message-bus flag makes GDBus say Hello to the daemon, without which the bus would
        // route no calls for this connection. No error is asked for, so a failure shows only as a
        // null connection.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        EXPECT_NE(connection, nullptr);
    }
    ~Bus() {
        if (connection)
            g_object_unref(connection);
    }

    // The reply's values, or {"error": message}.
    json call(const std::string& service, const char* path, const char* interface,
              const char* method, GVariant* parameters);
    // Get replies with a tuple of one variant, which to_json turns into a one-element array, so
    // the value is its first element. An error object is passed on whole, so a failed comparison
    // prints the D-Bus message.
    json property(const std::string& service, const char* name) {
        json got = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        return got.is_array() ? got[0] : got;
    }
    // The reply tuple (true) reads as [true]. An error object is not equal to that, so it counts
    // as no owner.
    bool has_owner(const std::string& name) {
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name.c_str())) == json({true});
    }
};

// Recurses through the value: variants vanish, string-keyed dictionaries become objects, and
// tuples and other arrays both become JSON arrays. Whatever scalar type is not listed here would
// reach the child loop, which is only for containers, so a new scalar type needs its own branch
// before it.
json to_json(GVariant* v) {
    // The wrapper is dropped and only its content kept, so a layout's children, each sent inside a
    // variant, read as plain nodes. g_variant_get_variant hands over a reference, which is
    // released here.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
        return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE))
        return g_variant_get_byte(v);
    // The type is asked, not the content, so an empty dictionary still gives {} and an empty list
    // gives []. The star lets the values be of any type.
    bool dict = g_variant_is_of_type(v, G_VARIANT_TYPE("a{s*}"));
    json out = dict ? json::object() : json::array();
    for (gsize i = 0, n = g_variant_n_children(v); i < n; ++i) {
        GVariant* child = g_variant_get_child_value(v, i);
        if (dict) {
            // A dictionary entry is a container with the key at 0 and the value at 1. Each child
            // fetched carries a reference of its own, so key, value and entry are all released.
            GVariant* key = g_variant_get_child_value(child, 0);
            GVariant* value = g_variant_get_child_value(child, 1);
            out[g_variant_get_string(key, nullptr)] = to_json(value);
            g_variant_unref(key);
            g_variant_unref(value);
        } else {
            out.push_back(to_json(child));
        }
        g_variant_unref(child);
    }
    return out;
}

json Bus::call(const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    // A floating parameters value is taken over by the call, so callers build it in place and
    // never free it. No reply type is demanded, and 10000 is the timeout in milliseconds.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, service.c_str(), path, interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    // A null reply means that error is set. Its message keeps the GDBus.Error prefix with the
    // remote error's name, and the tests compare that text in full.
    if (!reply) {
        json out = {{"error", error->message}};
        g_error_free(error);
        return out;
    }
    json out = to_json(reply);
    g_variant_unref(reply);
    return out;
}

// A dbusmenu layout as {id, props, children}, turned into {label|type, …, children}.
json menu_tree(const json& node) {
    // The id at node[0] is left out, as the app hands it out and an expected tree cannot know it.
    // A leaf gets no children key at all, so {label, enabled} is enough to describe one.
    json out = node[1];
    out.erase("visible");
    if (!node[2].empty()) {
        out["children"] = json::array();
        for (const auto& child : node[2])
            out["children"].push_back(menu_tree(child));
    }
    return out;
}

// The dbusmenu id of the item with this label.
int id_of(const json& node, const std::string& label) {
    // The label is compared as the host reads it, with underscores doubled: "Mute__all", not
    // "Mute_all". An item without a label, such as a separator, counts as having an empty one, so
    // the label looked for must not be empty.
    if (node[1].value("label", "") == label)
        return node[0];
    // Searches depth first and takes the first match. 0 can stand for not found because it is the
    // root's id, which no item below it has.
    for (const auto& child : node[2])
        if (int id = id_of(child, label))
            return id;
    return 0;
}

// Leaves events, trayMenu and tray on window, where the later scripts of each test find them. The
// icon is 2 by 1 pixels in RGBA order, opaque red and then half-transparent blue. Only the type of
// rid is returned, since its number is not fixed.
const char* build_tray = R"(
const D = window.__DESKTOP__;
window.events = [];
const record = function (e) { events.push(e); };
const icon = await D.image.new(new Uint8Array([255, 0, 0, 255, 0, 0, 255, 128]), 2, 1);
window.trayMenu = await D.menu.new('Menu', { items: [
  { id: 'show', text: 'Show window', action: record },
  { id: 'mute', text: 'Mute_all', checked: false, accelerator: 'Ctrl+M', action: record },
  { item: 'Separator' },
  { text: 'More', items: [{ id: 'about', text: 'About Tarvex', enabled: false }] }
] });
window.tray = await D.tray.new({ id: 'main-tray', icon: icon, menu: trayMenu,
  tooltip: 'Tarvex is running', title: 'Tarvex', action: record });
return [tray.id, typeof tray.rid];
)";

TEST(Tray, AHostArrivingSeesTheItemItsPropertiesAndMenu) {
    Bus bus;
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/next", "<title>Next</title>");
    TempDir home;
    auto app = launch_app(dashboard, home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ASSERT_TRUE(wait_for_main(*app));
    // No host yet: the tray is made all the same.
    ASSERT_EQ(app->value("main", build_tray), json({"main-tray", "number"}));

    // Started after the tray was made, so the app has to notice the watcher's arrival and register
    // then, not just at creation.
    Process watcher(TARVEX_WATCHER_STAND_IN, {}, {{{"DBUS_SESSION_BUS_ADDRESS", bus.address}}});
    ASSERT_TRUE(watcher.wait_for_out(
        [](const std::string& out) { return out.find("registered ") != std::string::npos; }, 30s))
        << watcher.out() << watcher.err();
    // Cuts out the first "registered" line; its last word is the bus name under which the item can
    // be called.
    std::string line = watcher.out().substr(watcher.out().find("registered "));
    line = line.substr(0, line.find('\n'));
    const std::string service = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;

    // The pixels come back with alpha first: RGBA 255,0,0,255 is read as 255,255,0,0 and
    // 0,0,255,128 as 128,0,0,255. The tooltip is a structure of icon name, pixmaps, title and
    // text, and the page's string lands in the title.
    const json expected = {{"Id", "main-tray"},
                           {"Title", "Tarvex"},
                           {"Status", "Active"},
                           {"Category", "ApplicationStatus"},
                           {"ToolTip", {"", json::array(), "Tarvex is running", ""}},
                           {"IconPixmap", {{2, 1, {255, 255, 0, 0, 128, 0, 0, 255}}}},
                           {"ItemIsMenu", true},
                           {"Menu", "/MenuBar"}};
    for (const auto& [name, value] : expected.items())
        EXPECT_EQ(bus.property(service, name.c_str()), value) << name;

    // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
    // properties. The reply is [revision, layout], which is why got[1] is used below.
    auto layout = [&] {
        return bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    };
    json got = layout();
    ASSERT_TRUE(got.is_array()) << got.dump();
    // A single underscore would mark an access key in a dbusmenu label, so a literal one is
    // doubled. The accelerator Ctrl+M becomes one key combination, ["Control", "m"], inside a list
    // of combinations. An item with checked set to false has a toggle state of 0.
    const json tree = {{"children-display", "submenu"},
                       {"children",
                        {{{"label", "Show window"}, {"enabled", true}},
                         {{"label", "Mute__all"},
                          {"enabled", true},
                          {"toggle-type", "checkmark"},
                          {"toggle-state", 0},
                          {"shortcut", json::array({json::array({"Control", "m"})})}},
                         {{"type", "separator"}},
                         {{"label", "More"},
                          {"enabled", true},
                          {"children-display", "submenu"},
                          {"children", {{{"label", "About Tarvex"}, {"enabled", false}}}}}}}};
    EXPECT_EQ(menu_tree(got[1]), tree);

    // A host's clicks: on the icon, and on menu items.
    auto event = [&](int id) {
        // Event takes the item's id, the event's name, a variant of data and a timestamp; the last
        // two are fillers here. It returns nothing, so a good call reads as an empty array.
        return bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    };
    EXPECT_EQ(event(id_of(got[1], "Show window")), json::array());
    EXPECT_EQ(event(id_of(got[1], "Mute__all")), json::array());
    EXPECT_EQ(event(id_of(got[1], "About Tarvex")), json::array()); // disabled: nothing
    EXPECT_EQ(bus.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 10, 20)),
              json::array());
    EXPECT_EQ(bus.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                       "SecondaryActivate", g_variant_new("(ii)", 1, 2)),
              json::array());
    auto events = [&] { return app->value("main", "return window.events;"); };
    // Five calls give four events, since the disabled item sends none. Activate arrives as a left
    // click and SecondaryActivate as a middle one, each with the host's coordinates. The mute item
    // has already flipped to checked when its action runs.
    const json clicks = {{{"id", "show"}},
                         {{"id", "mute"}, {"checked", true}},
                         {{"type", "Click"},
                          {"button", "Left"},
                          {"buttonState", "Up"},
                          {"position", {{"x", 10}, {"y", 20}}},
                          {"id", "main-tray"}},
                         {{"type", "Click"},
                          {"button", "Middle"},
                          {"buttonState", "Up"},
                          {"position", {{"x", 1}, {"y", 2}}},
                          {"id", "main-tray"}}};
    // The clicks reach the page some time after the D-Bus calls have returned, so the count is
    // polled before the contents and their order are compared.
    ASSERT_TRUE(until([&] { return events().size() == 4; })) << events().dump();
    EXPECT_EQ(events(), clicks);
    EXPECT_EQ(app->value("main", "return (await trayMenu.get('mute')).isChecked();"), true);
    got = layout();
    // The path goes from the layout to its children, the second item, and that item's properties.
    // The click changed the state for the host as well as for the page.
    EXPECT_EQ(got[1][2][1][1]["toggle-state"], 1) << got.dump();

    // Changes, as the host reads them afterwards.
    struct Step {
        const char* script;
        const char* property;
        json value;
    };
    // The steps run in order on one tray and build on each other: the append must come before
    // setMenu(null), while the menu can still be read over the bus. The pixel 1,2,3,4 is expected
    // as 4,1,2,3. The template and temp-dir calls need only succeed, so the title set in the first
    // step is read again.
    const Step steps[] = {
        {"await tray.setTitle('Busy');", "Title", "Busy"},
        {"await tray.setTooltip(null);", "ToolTip", {"", json::array(), "", ""}},
        {"await tray.setVisible(false);", "Status", "Passive"},
        {"await tray.setVisible(true);", "Status", "Active"},
        {"await tray.setShowMenuOnLeftClick(false);", "ItemIsMenu", false},
        {"await tray.setIcon(await D.image.new([1, 2, 3, 4], 1, 1));",
         "IconPixmap",
         {{1, 1, {4, 1, 2, 3}}}},
        {"await tray.setIconAsTemplate(true); await tray.setTempDirPath('/nowhere');", "Title",
         "Busy"},
        {"await trayMenu.append({ id: 'quit', text: 'Quit' });", "Menu", "/MenuBar"},
        {"await tray.setMenu(null);", "Menu", "/NO_DBUSMENU"},
        {"await tray.setIcon(null);", "IconPixmap", json::array()},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(app->value("main", std::string("const D = window.__DESKTOP__; ") + step.script +
                                         " return 1;"),
                  1)
            << step.script;
        // Read once and without polling: the new value has to be on the bus by the time the
        // awaited command resolves.
        EXPECT_EQ(bus.property(service, step.property), step.value) << step.script;
        // Appending does not change the Menu path, so the property alone would prove nothing; the
        // new last item is looked up in the layout.
        if (std::string(step.script).find("append") != std::string::npos) {
            EXPECT_EQ(menu_tree(layout()[1])["children"].back(),
                      json({{"label", "Quit"}, {"enabled", true}}));
        }
    }

    // Found by its id, removed by it, and gone from the bus.
    EXPECT_EQ(app->value("main", "const t = await window.__DESKTOP__.tray.getById('main-tray');"
                                 " return [t.id, t.rid === tray.rid,"
                                 " await window.__DESKTOP__.tray.getById('other')];"),
              json({"main-tray", true, nullptr}));
    EXPECT_EQ(app->value("main", page_call("plugin:tray|remove_by_id", {{"id", "main-tray"}})),
              json({{"value", nullptr}}));
    // The name may be given up a little after the command has answered, hence the polling.
    EXPECT_TRUE(until([&] { return !bus.has_owner(service); }));
    EXPECT_EQ(app->value("main", page_call("plugin:tray|remove_by_id", {{"id", "main-tray"}})),
              json({{"error", "Tray icon \"main-tray\" not found"}}));

    // One that the document leaves behind goes with it.
    ASSERT_EQ(app->value("main", build_tray), json({"main-tray", "number"}));
    // The watcher's output still holds the first registration, so a second one shows as the first
    // and last matches being at different places.
    ASSERT_TRUE(watcher.wait_for_out(
        [](const std::string& out) { return out.find("registered ") != out.rfind("registered "); },
        30s));
    // The newest name follows the last space in the output.
    std::string second = watcher.out().substr(watcher.out().rfind(' ') + 1);
    second = second.substr(0, second.find('\n'));
    EXPECT_TRUE(bus.has_owner(second)) << second;
    // The page closes nothing itself; leaving the document must be enough to take the icon's name
    // off the bus.
    app->navigate("main", dashboard.url("/next"));
    EXPECT_TRUE(until([&] { return !bus.has_owner(second); }));
}

// The tray's service name once the stand-in watcher has seen it register.
std::string registered_service(Process& watcher) {
    EXPECT_TRUE(watcher.wait_for_out(
        [](const std::string& out) { return out.find("registered ") != std::string::npos; }, 30s))
        << watcher.out() << watcher.err();
    std::string line = watcher.out().substr(watcher.out().find("registered "));
    line = line.substr(0, line.find('\n'));
    // This is the first registration in the output, which suits tests that make one tray per
    // watcher.
    return line.substr(line.rfind(' ') + 1);
}

TEST(Tray, TheMenusIdsGoWithItsItemsAndEveryDepthIsAnswered) {
    Bus bus;
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(dashboard, home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ASSERT_TRUE(wait_for_main(*app));
    ASSERT_EQ(app->value("main", build_tray), json({"main-tray", "number"}));
    Process watcher(TARVEX_WATCHER_STAND_IN, {}, {{{"DBUS_SESSION_BUS_ADDRESS", bus.address}}});
    const std::string service = registered_service(watcher);

    auto layout = [&](int parent, int depth) {
        return bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", parent, depth, g_variant_new_strv(nullptr, 0)));
    };
    // The comparisons below take in the revision too, so merely reading a layout must not raise
    // it.
    const json whole = layout(0, -1);
    ASSERT_TRUE(whole.is_array()) << whole.dump();
    ASSERT_EQ(whole[1][2].size(), 4u) << whole.dump();
    // Any negative depth is the whole tree, as is any depth past the deepest item.
    for (int depth : {INT_MIN, -2, INT_MAX, 100})
        EXPECT_EQ(layout(0, depth), whole) << depth;
    // Depth 0 gives the asked-for node alone and depth 1 adds its direct children, with their own
    // lists left empty.
    EXPECT_EQ(layout(0, 0)[1][2], json::array());
    json one = layout(0, 1)[1];
    EXPECT_EQ(one[2].size(), 4u);
    EXPECT_EQ(one[2][3][2], json::array()) << "More, without its items";
    const int more = id_of(whole[1], "More");
    // More holds just one item, so every depth but 0 gives one child. The node at the top of the
    // reply is the asked-for parent, not the root.
    for (int depth : {INT_MIN, -1, 0, 1, INT_MAX}) {
        json sub = layout(more, depth);
        ASSERT_TRUE(sub.is_array()) << sub.dump();
        EXPECT_EQ(sub[1][0], more);
        EXPECT_EQ(sub[1][2].size(), depth == 0 ? 0u : 1u) << depth;
    }

    // Items come and go: each has an id of its own while it is in the menu, and none after.
    const auto nodes = app->request({{"op", "menu_counts"}})["dbus_ids"];
    EXPECT_EQ(nodes, 5) << "Show, Mute, the separator, More and About";
    auto event = [&](int id) {
        return bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    };
    auto label_of = [&](int id) {
        return bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                        g_variant_new("(is)", id, "label"));
    };
    // Remembers the ids of all the rounds; insert reports false for one seen before, so an id
    // handed out twice fails the test even though its first item is long gone.
    std::set<int> ids;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(app->value("main", "await trayMenu.append({ id: 'n', text: 'New', action:"
                                     " function (e) { events.push(e); } }); return 1;"),
                  1);
        int id = id_of(layout(0, -1)[1], "New");
        ASSERT_NE(id, 0) << i;
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " again";
        EXPECT_EQ(event(id), json::array());
        // Each round adds one event, so after round i there are i + 1. Waiting here also makes
        // sure the click has arrived before the item is removed and closed.
        ASSERT_TRUE(until([&] {
            return app->value("main", "return window.events.length;") == json(i + 1);
        })) << i;
        // Removing takes the item out of the menu, while close gives up the page's handle to it.
        ASSERT_EQ(app->value("main", "const item = await trayMenu.get('n');"
                                     "await trayMenu.remove(item); await item.close(); return 1;"),
                  1);
        EXPECT_EQ(label_of(id), json({{"error", "GDBus.Error:org.freedesktop.DBus.Error."
                                                "InvalidArgs: no property label of item " +
                                                    std::to_string(id)}}));
    }
    // After 100 rounds the count is back at its starting 5. Only the layout itself is compared
    // with the first one, not the revision in front of it, as the menu has changed in between.
    EXPECT_EQ(app->request({{"op", "menu_counts"}})["dbus_ids"], nodes);
    EXPECT_EQ(layout(0, -1)[1], whole[1]);
    // An id of an item no longer in the tray's menu is nobody's there.
    ASSERT_EQ(app->value("main", "window.gone = await trayMenu.get('show');"
                                 "await trayMenu.remove(gone); return 1;"),
              1);
    // The page still holds this item in window.gone, so it exists, but outside the menu. A click
    // on its old id gets the usual empty reply, and the count stays at the 100 events of the loop.
    EXPECT_EQ(event(id_of(whole[1], "Show window")), json::array());
    EXPECT_EQ(app->value("main", "return window.events.length;"), 100);
}

TEST(Tray, AStatusAreaThatRefusesTheIconLeavesALineOnStandardError) {
    Bus bus;
    // Here the watcher comes first and is waited for, so the tray meets a status area that is
    // already there when it is made.
    Process watcher(TARVEX_WATCHER_STAND_IN, {"--refuse"},
                    {{{"DBUS_SESSION_BUS_ADDRESS", bus.address}}});
    ASSERT_TRUE(watcher.wait_for_out(
        [](const std::string& out) { return out.find("ready") != std::string::npos; }, 30s));
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(dashboard, home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ASSERT_TRUE(wait_for_main(*app));
    ASSERT_EQ(app->value("main", build_tray), json({"main-tray", "number"}));
    ASSERT_TRUE(watcher.wait_for_out(
        [](const std::string& out) { return out.find("refused ") != std::string::npos; }, 30s));
    // The page's calls went well; only the log tells why no icon shows.
    EXPECT_TRUE(until([&] {
        return app->process().err().find("The status area refused the tray icon "
                                          "(GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: "
                                          "no more items here).") != std::string::npos;
    })) << app->process().err();
}

TEST(Tray, WithoutABusTheCommandsStillWorkAndBadInputIsRefused) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir home;
    // Two variables are set because a session bus can be found through its address or through a
    // socket in the runtime directory.
    auto app =
        launch_app(dashboard, home, {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}});
    ASSERT_TRUE(wait_for_main(*app));
    ASSERT_EQ(app->value("main", build_tray), json({"main-tray", "number"}));
    EXPECT_TRUE(until([&] {
        return app->process().err().find("The tray icon is not shown, for there is no session "
                                          "bus (") != std::string::npos;
    })) << app->process().err();
    // Each setter must resolve though there is no bus to tell. Taking the menu off the tray does
    // not close it: trayMenu is still used below.
    EXPECT_EQ(app->value("main", "await tray.setTitle('x'); await tray.setTooltip('y');"
                                 "await tray.setVisible(false); await tray.setMenu(null);"
                                 "await tray.setIcon(null); return 1;"),
              1);
    // Handles of three kinds, all live, so that the cases below can pass one kind where another is
    // expected.
    json ids = app->value("main", "return {tray: tray.rid, menu: trayMenu.rid, item: (await "
                                  "trayMenu.get('show')).rid};");
    auto rid = [&](const char* name) { return ids[name].get<std::uint64_t>(); };
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Each case has one thing wrong: an id in use, a handle of the wrong kind, a value of the
    // wrong type, or a handle that does not exist. In the last one a null menu is allowed, so the
    // complaint is about rid alone. The error texts are compared whole.
    const Case cases[] = {
        {"new",
         {{"options", {{"id", "main-tray"}}}},
         "A tray icon with the id \"main-tray\" exists already"},
        {"new",
         {{"options", {{"icon", rid("menu")}}}},
         "Resource " + std::to_string(rid("menu")) + " is a menu, not an image"},
        {"new",
         {{"options", {{"menu", rid("item")}}}},
         "Resource " + std::to_string(rid("item")) + " is a menu item, not a menu"},
        {"new",
         {{"options", {{"tooltip", 5}}}},
         "Invalid tray option tooltip: expected a string or null"},
        {"set_visible",
         {{"rid", rid("tray")}, {"visible", "yes"}},
         "Invalid argument visible for command plugin:tray|set_visible: expected true or false"},
        {"set_title",
         {{"rid", rid("menu")}, {"title", "x"}},
         "Resource " + std::to_string(rid("menu")) + " is a menu, not a tray icon"},
        {"set_menu", {{"rid", 999999}, {"menu", nullptr}}, "Resource 999999 not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app->value("main", page_call("plugin:tray|" + c.command, c.args)),
                  json({{"error", c.error}}))
            << c.command;
    // A refused tray takes no id; the id is free again once the icon is removed, by its id
    // or by closing the page's handle.
    EXPECT_EQ(app->value("main", "const D = window.__DESKTOP__; await D.tray.removeById("
                                 "'main-tray'); const t = await D.tray.new({ id: 'main-tray' });"
                                 " await t.close(); const again = await D.tray.getById("
                                 "'main-tray'); const u = await D.tray.new({ id: 'main-tray' });"
                                 " return [t.id, again, u.id];"),
              json({"main-tray", nullptr, "main-tray"}));
}

} // namespace
} // namespace tarvex::test
