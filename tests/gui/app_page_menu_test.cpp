// Menus the dashboard builds, as GTK shows them: a window's menu bar and the application
// menu kept in step with the page's changes, activations (through GTK and by keys)
// reaching the page's handlers and the application's menu handler, popups, refusals, and
// closed menus and popups giving back what they held.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <X11/Xlib.h>

#include <functional>

namespace tarvex::test {
namespace {

using nlohmann::json;
using namespace nlohmann::literals;

// Both paths serve this page, so a navigation gives a fresh document with empty arrays. The menu
// actions push to events, and the listener fills keys. It keeps only "z" presses, so Ctrl+O in a
// test leaves no trace in keys, while Undo does. The field is there to take focus and a selection.
const char* page = R"(<title>Dashboard</title><body><input id="field"></body>
<script>
window.events = [];
window.keys = [];
window.addEventListener('keydown', function (e) {
  if (e.key === 'z') keys.push({meta: e.metaKey, shift: e.shiftKey});
});
</script>)";

// One launched application with its own server and home directory. Members are destroyed in
// reverse order, so the application goes first, while the server it loads from and the directory
// it uses still exist. Keep app declared last.
struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. If the main window never appears, the failure is recorded but the test body
    // still runs.
    Dashboard() {
        server.page("/", page);
        server.page("/next", page);
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app));
    }
    // Puts D in scope for the script, so a script must not declare its own D, and needs a return
    // to give a value. A rejected call comes back as {"exception": text}, which is why scripts
    // with nothing to report return 1: comparing with 1 shows they ran to the end.
    json run(const std::string& script) {
        return app->value("main", "const D = window.__DESKTOP__; " + script);
    }
    // Sends a raw command by its full name, past the objects of D.menu, so a test can pass
    // arguments those objects would not build. The answer is {"value": …} or {"error": text},
    // unlike the plain value that run gives.
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
    // Reads the menu bar as it is at this moment. A change made by the page may not have arrived
    // yet, so callers poll this with until before comparing.
    json bar(const std::string& label = "main") {
        return app->request({{"op", "menu_tree"}, {"label", label}})["bar"];
    }
    // The path holds the labels from the bar downwards, such as {"File", "Open"}. True means the
    // widget was found and activated, not that the page heard of it: a disabled item also gives
    // true. Callers check events for the effect.
    bool activate(const json& path) {
        return app->request({{"op", "menu_activate"}, {"label", "main"}, {"path", path}})["ok"] ==
               true;
    }
    // Everything recorded since the document loaded, in order of arrival. Nothing clears it
    // between steps, so tests wait for the total size and then look at the newest index.
    json events() { return app->value("main", "return window.events;"); }
    // For scripts of many calls: the value, or {"exception": text}.
    json long_run(const std::string& script) {
        // The script may run for 180 seconds and the request for 200. The script's own limit is
        // the shorter one, so it can run out first and come back as an answer instead of the
        // request giving up.
        json answer = app->request({{"op", "eval"},
                                    {"label", "main"},
                                    {"script", "const D = window.__DESKTOP__; " + script},
                                    {"timeout_ms", 180000}},
                                   std::chrono::seconds(200));
        // A reply without "ok" counts as a failure, and a failure without a text gives an empty
        // exception, so the caller's comparison fails with something to print.
        if (!answer.value("ok", false))
            return {{"exception", answer.value("error", "")}};
        return answer["value"];
    }
    json counts() { return app->request({{"op", "menu_counts"}}); }
};

// How many more resources the document may make: menus of 1000, 100, 10 and 1 nodes until
// the limit refuses each size, closed again.
const char* room_left = R"(
const made = [];
let room = 0, refusal = null;
for (const size of [1000, 100, 10, 1]) {
  const items = [];
  for (let i = 1; i < size; ++i) items.push({ text: 'x' });
  for (;;) {
    try { made.push(await D.menu.new('Menu', { items })); room += size; }
    catch (e) { refusal = String(e); break; }
  }
}
for (const menu of made) await menu.close();
return [room, refusal];
)";

// Has no return, so the caller adds what to do with the menu and then returns. It needs the D that
// run declares. The menu is kept on window because later scripts, each with its own local scope,
// reach it as menu. Most kinds are left to be worked out from the options: checked makes a check
// item, icon an icon item, items a submenu and item a predefined one. The icon is 2 by 1 pixels of
// four bytes each, hence eight bytes.
const char* build_menu = R"(
const record = function (e) { events.push(e); };
const icon = await D.image.new(new Uint8Array([255, 0, 0, 255, 0, 0, 255, 128]), 2, 1);
window.menu = await D.menu.new('Menu', { items: [
  { kind: 'Submenu', id: 'file', text: 'File', items: [
    { id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O', action: record },
    { id: 'wrap', text: 'Wrap lines', checked: true, action: record },
    { item: 'Separator' },
    { id: 'logo', text: 'Logo', icon: icon, action: record },
    { id: 'off', text: 'Disabled', enabled: false, action: record },
    { kind: 'Submenu', id: 'recent', text: 'Recent', items: [{ id: 'r1', text: 'one.jsonc' }] }
  ] },
  { kind: 'Submenu', text: 'Edit', items: [
    { item: 'Copy' }, { item: 'Paste', text: 'Paste here' },
    { id: 'undo', text: 'Undo', accelerator: 'CmdOrCtrl+Z', action: record }
  ] }
] });
)";

// The tree entry of a plain enabled item. Keys in extra win over the defaults, so {"kind",
// "submenu"} or {"enabled", false} replaces what is set here.
json item(const std::string& label, json extra = json::object()) {
    json entry = {{"label", label}, {"kind", "item"}, {"enabled", true}};
    entry.update(extra);
    return entry;
}

// The tree that build_menu must produce. Ids are not part of it, and a separator has nothing but
// its kind. CmdOrCtrl reads back as <Primary> with a lower-case key. Copy and Paste bring their
// own accelerators, and "Paste here" shows that a custom text leaves the accelerator alone.
json built_bar() {
    return json::array(
        {item(
             "File",
             {{"kind", "submenu"},
              {"items",
               {item("Open", {{"accelerator", "<Primary>o"}}),
                item("Wrap lines", {{"kind", "check"}, {"checked", true}}),
                {{"kind", "separator"}},
                item("Logo",
                     {{"icon",
                       {{"width", 2}, {"height", 1}, {"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}}}}),
                item("Disabled", {{"enabled", false}}),
                item("Recent", {{"kind", "submenu"}, {"items", {item("one.jsonc")}}})}}}),
         item("Edit", {{"kind", "submenu"},
                       {"items",
                        {item("Copy", {{"accelerator", "<Primary>c"}}),
                         item("Paste here", {{"accelerator", "<Primary>v"}}),
                         item("Undo", {{"accelerator", "<Primary>z"}})}}})});
}

// Runs scripts that change one live menu, makes the same change by hand to an expected tree, and
// waits for the bar to equal it. The whole tree is compared each time, so a change that also
// disturbs another item is noticed.
TEST(PageMenu, TheWindowMenuFollowsThePagesChanges) {
    Dashboard d;
    ASSERT_EQ(d.run(std::string(build_menu) + "await menu.setAsWindowMenu(); return 1;"), 1);
    // Carried through all the steps and edited by each one, never rebuilt.
    json expected = built_bar();
    ASSERT_TRUE(until([&] { return d.bar() == expected; })) << d.bar().dump();

    // Steps build on each other: the indexes in a change count on the edits of the steps before
    // it. They cannot be reordered or run alone.
    struct Step {
        const char* name;
        const char* script; // ends in a return
        json answer;
        // Makes in the expected tree the edit the script made in the page. It does nothing for a
        // script that only reads.
        std::function<void(json&)> change;
    };
    const std::string pixels = "[0, 255, 0, 255]";
    // The getters come first, while the menu is still as built. The top menu's get reaches into
    // submenus ('wrap' is inside File) and gives null for an unknown id. Predefined items are
    // listed by kind alone, since the page gave them no id to compare.
    const Step steps[] = {
        {"getters",
         "const f = await menu.get('file'); const w = await menu.get('wrap');"
         "return [f.kind, await f.text(), await w.isChecked(), await (await menu.get('off'))"
         ".isEnabled(), (await f.items()).map(i => i.kind === 'Predefined' ? i.kind : i.id + ':' +"
         " i.kind), await menu.get('none')];",
         {"Submenu",
          "File",
          true,
          false,
          {"open:MenuItem", "wrap:Check", "Predefined", "logo:Icon", "off:MenuItem",
           "recent:Submenu"},
          nullptr},
         [](json&) {}},
        {"setters",
         "await (await menu.get('open')).setText('Open…');"
         "await (await menu.get('wrap')).setChecked(false);"
         "await (await menu.get('off')).setEnabled(true);"
         "await (await menu.get('open')).setAccelerator('Ctrl+Shift+P');"
         "await (await menu.get('logo')).setIcon(await D.image.new([0, 255, 0, 255], 1, 1));"
         "await (await menu.get('r1')).setText('two.jsonc'); return 1;",
         1,
         [](json& e) {
             // The File items are, from 0: Open, Wrap lines, the separator, Logo, Disabled,
             // Recent. The indexes below follow that order.
             e["/0/items/0/label"_json_pointer] = "Open…";
             // Ctrl given by name reads back as <Primary>, just as CmdOrCtrl does, and the capital
             // P as a lower-case key.
             e["/0/items/0/accelerator"_json_pointer] = "<Primary><Shift>p";
             e["/0/items/1/checked"_json_pointer] = false;
             // The new picture has another size than the old one, 1 by 1 instead of 2 by 1, so a
             // stale width or leftover pixels would show.
             e["/0/items/3/icon"_json_pointer] = {
                 {"width", 1}, {"height", 1}, {"rgba", {0, 255, 0, 255}}};
             e["/0/items/4/enabled"_json_pointer] = true;
             e["/0/items/5/items/0/label"_json_pointer] = "two.jsonc";
         }},
        {"append, prepend, insert",
         "const f = await menu.get('file');"
         "await f.append({ id: 'last', text: 'Last' });"
         "await f.prepend([{ id: 'first', text: 'First' }, { item: 'Separator' }]);"
         "await f.insert({ id: 'mid', text: 'Middle', checked: false }, 3); return 1;",
         1,
         [](json& e) {
             auto& items = e[0]["items"];
             items.push_back(item("Last"));
             // The separator goes in before "First" because each is put at the front: the later
             // one ends up on top, which gives the order of the prepended list. json::object is
             // spelled out because insert also takes a brace list as several elements to insert.
             items.insert(items.begin(), json::object({{"kind", "separator"}}));
             items.insert(items.begin(), item("First"));
             // Position 3 counts the items just prepended: First 0, separator 1, Open 2, so Middle
             // lands between Open and Wrap lines. Having checked in its options makes it a check
             // item, even with the value false.
             items.insert(items.begin() + 3,
                          item("Middle", {{"kind", "check"}, {"checked", false}}));
         }},
        {"remove, remove_at",
         "const f = await menu.get('file');"
         "const gone = await f.removeAt(0);"
         "await f.remove(await menu.get('logo'));"
         "await menu.remove(await menu.get('file'));"
         "await menu.append(f); return [gone.id, gone.kind];",
         {"first", "MenuItem"},
         [](json& e) {
             // Copied before the erase below removes it from the tree. The page does the same with
             // its handle: File leaves the menu and comes back after Edit with its remaining
             // items.
             json file = e[0];
             // Logo is now at 6: First, separator, Open, Middle, Wrap lines, separator, Logo. It
             // is erased before First, since erasing First would move it to 5.
             file["items"].erase(file["items"].begin() + 6); // Logo
             file["items"].erase(file["items"].begin());     // First
             e.erase(e.begin());
             e.push_back(file);
         }},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(d.run(step.script), step.answer) << step.name;
        // Changed before the wait, which compares with the new tree. For the getters the tree
        // stays as it was, so the wait checks that reading altered nothing.
        step.change(expected);
        EXPECT_TRUE(until([&] { return d.bar() == expected; })) << step.name << "\n"
                                                                << d.bar().dump() << "\n"
                                                                << expected.dump();
    }
}

// Follows activations through the widgets and by a real key press to the page's action functions,
// and for Undo also to the application's own handling. Events add up over the test, so each part
// relies on the counts of those before it.
TEST(PageMenu, ActivationsReachThePageAndTheMenuHandler) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Dashboard d;
    ASSERT_EQ(d.run(std::string(build_menu) + "await menu.setAsWindowMenu(); return 1;"), 1);
    ASSERT_TRUE(until([&] { return d.bar() == built_bar(); }));

    ASSERT_TRUE(d.activate({"File", "Open"}));
    // The nested braces stand for an array with one object, so this also checks that Open was
    // reported once and nothing else was.
    ASSERT_TRUE(until([&] { return d.events() == json({{{"id", "open"}}}); })) << d.events();
    // The check item toggles in GTK, and the page learns the new state.
    ASSERT_TRUE(d.activate({"File", "Wrap lines"}));
    ASSERT_TRUE(until([&] { return d.events().size() == 2; }));
    // The item was built checked, so its first activation turns it off. The event, the page's
    // getter and the GTK widget must all agree on the new state.
    EXPECT_EQ(d.events()[1], json({{"id", "wrap"}, {"checked", false}}));
    EXPECT_EQ(d.run("return (await menu.get('wrap')).isChecked();"), false);
    EXPECT_EQ(d.bar()["/0/items/1/checked"_json_pointer], false);
    // A disabled item does nothing, even when something activates its widget.
    ASSERT_TRUE(d.activate({"File", "Disabled"}));
    // The accelerator as a real key press.
    d.app->keys("ctrl+o");
    // Also the check on the disabled item: had it sent an event, that would sit at index 2 ahead
    // of this Open, and the comparison below would fail. The key press gives the test something to
    // wait for, as silence alone cannot be waited for.
    ASSERT_TRUE(until([&] { return d.events().size() == 3; })) << d.events();
    EXPECT_EQ(d.events()[2], json({{"id", "open"}}));
    // An item with the id "undo" is also the application's Undo: Meta+Z in the page.
    ASSERT_TRUE(d.activate({"Edit", "Undo"}));
    ASSERT_TRUE(
        until([&] { return d.app->value("main", "return window.keys.length;").get<int>() > 0; }));
    // The first key recorded is Undo's, because the listener ignored the "o" of Ctrl+O. No key was
    // pressed for it: the activation itself produced this Meta+Z.
    EXPECT_EQ(d.app->value("main", "return window.keys[0];"),
              json({{"meta", true}, {"shift", false}}));
    // The item's own action runs as well: the application's Undo does not take its place.
    ASSERT_TRUE(until([&] { return d.events().size() == 4; }));
    EXPECT_EQ(d.events()[3], json({{"id", "undo"}}));
}

TEST(PageMenu, APopupOpensAndItsChoiceReachesThePage) {
    Dashboard d;
    // Kept instead of asserted at once, because the right answer depends on the display: 1 where
    // popups can be shown, an exception on Wayland.
    const json shown = d.run("window.ctx = await D.menu.new('Menu', { items: ["
                             "{ id: 'reload', text: 'Reload', action: function (e) {"
                             " events.push(e); } },"
                             "{ item: 'SelectAll' },"
                             "{ text: 'More', items: [{ id: 'deep', text: 'Deep', action:"
                             " function (e) { events.push(e); } }] }] });"
                             "await ctx.popup({ x: 40, y: 30 }); return 1;");
    // The popups open now, as an array with one tree for each.
    auto popups = [&] { return d.app->request({{"op", "popups"}})["popups"]; };
    if (on_wayland()) {
        // The headless compositor has no seat, so no popup can hold the pointer and the
        // keyboard: the menu is not shown, nothing of it is left, and the page is told.
        const json refused = {{"exception",
                               "Error: The menu could not be shown: the display has no pointer or "
                               "keyboard"}};
        EXPECT_EQ(shown, refused);
        EXPECT_EQ(popups(), json::array());
        EXPECT_EQ(d.run("await ctx.popup(); return 1;"), refused);
        EXPECT_EQ(popups(), json::array());
        return;
    }
    ASSERT_EQ(shown, 1);
    // The page gave the predefined item no text and no accelerator, so both come from the item
    // itself.
    const json tree = {item("Reload"), item("Select All", {{"accelerator", "<Primary>a"}}),
                       item("More", {{"kind", "submenu"}, {"items", {item("Deep")}}})};
    // Equality with a list of one tree also rules out a second popup left open.
    ASSERT_TRUE(until([&] { return popups() == json({tree}); })) << popups().dump();
    ASSERT_TRUE(d.app->request({{"op", "popup_activate"}, {"path", {"Reload"}}})["ok"] == true);
    ASSERT_TRUE(until([&] { return d.events() == json({{{"id", "reload"}}}); })) << d.events();
    // The next popup is made from the same menu and has the same tree. Without waiting for this
    // one to go, the next comparison could match the old popup.
    ASSERT_TRUE(until([&] { return popups() == json::array(); })) << popups().dump();

    // At the pointer, and into a submenu.
    ASSERT_EQ(d.run("await ctx.popup(); return 1;"), 1);
    ASSERT_TRUE(until([&] { return popups() == json({tree}); })) << popups().dump();
    ASSERT_TRUE(d.app->request({{"op", "popup_activate"}, {"path", {"More", "Deep"}}})["ok"] ==
                true);
    ASSERT_TRUE(until([&] { return d.events().size() == 2; })) << d.events();
    EXPECT_EQ(d.events()[1], json({{"id", "deep"}}));
    ASSERT_TRUE(until([&] { return popups() == json::array(); })) << popups().dump();

    // A predefined item acts by itself, on the focused field, and sends nothing.
    d.app->value("main", "const f = document.getElementById('field'); f.value = 'hello';"
                         " f.focus(); f.setSelectionRange(0, 0); return 1;");
    ASSERT_EQ(d.run("await ctx.popup({ x: 5, y: 5 }); return 1;"), 1);
    ASSERT_TRUE(until([&] { return popups() == json({tree}); })) << popups().dump();
    ASSERT_TRUE(d.app->request({{"op", "popup_activate"}, {"path", {"Select All"}}})["ok"] == true);
    // The selection was set to 0..0 beforehand, so [0, 5], the whole of "hello", shows that the
    // item acted on the field.
    ASSERT_TRUE(until([&] {
        return d.app->value("main", "const f = document.getElementById('field');"
                                    " return [f.selectionStart, f.selectionEnd];") == json({0, 5});
    }));
    // Still the two events from Reload and Deep. By now the item has visibly acted, so the check
    // does not come too early.
    EXPECT_EQ(d.events().size(), 2u);
}

// The page takes over the application menu, changes it, and loses it when its document is
// replaced. The menu as it was before is saved first, both as the application describes it and as
// GTK shows it, to compare with at the end.
TEST(PageMenu, TheAppMenuIsThePagesUntilItsDocumentGoes) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Dashboard d;
    const json edit = d.app->request({{"op", "menu"}, {"label", "main"}})["menu"];
    const json edit_tree = d.bar();
    ASSERT_EQ(edit_tree.size(), 1u) << edit_tree.dump();
    // The default menu as a page resource is the Edit menu of the application.
    ASSERT_EQ(d.run("window.m = await D.menu.createDefault(); await m.setAsAppMenu(); return 1;"),
              1);
    // Both menus look the same here, so this only shows that the change is invisible. That the bar
    // now belongs to the page is proved by the Help menu appended next.
    EXPECT_EQ(d.bar(), edit_tree);
    ASSERT_EQ(d.run("await m.append({ text: 'Help', items: [{ id: 'docs', text: 'Docs' }] });"
                    "return 1;"),
              1);
    json with_help = edit_tree;
    with_help.push_back(item("Help", {{"kind", "submenu"}, {"items", {item("Docs")}}}));
    ASSERT_TRUE(until([&] { return d.bar() == with_help; })) << d.bar().dump();
    // Its Undo is the application's own.
    d.app->value("main", "document.getElementById('field').focus(); return 1;");
    d.app->keys("ctrl+z");
    ASSERT_TRUE(
        until([&] { return d.app->value("main", "return window.keys.length;").get<int>() > 0; }));
    // The new document never sets a menu, so the Help menu must go without the page closing
    // anything.
    d.app->navigate("main", d.server.url("/next"));
    ASSERT_TRUE(until([&] { return d.bar() == edit_tree; })) << d.bar().dump();
    // The application's own description must be back too, not just the widgets.
    EXPECT_EQ(d.app->request({{"op", "menu"}, {"label", "main"}})["menu"], edit);
}

// Measures how many resources the page can still make, before and after heavy use. An exact count
// shows even a single item that was not freed.
TEST(PageMenu, ClosingAMenuFreesTheItemsMadeInItThatThePageNeverGot) {
    Dashboard d;
    const std::string full = "Error: Too many resources: a page may hold at most 4096";
    // With nothing held, the count goes 4 menus of 1000 nodes, none of 100 (4100 would be too
    // many), 9 of 10 and 6 of 1: 4000 + 90 + 6 = 4096. A menu counts as one node itself. A refused
    // menu must leave none of its items behind, or the smaller sizes would not fit exactly.
    ASSERT_EQ(d.long_run(room_left), json({4096, full}));
    // 300 menus of 20 items each made and closed, more items than a page may hold at once.
    EXPECT_EQ(d.long_run("const items = [];"
                         "for (let i = 0; i < 20; ++i) items.push({ id: 'i' + i, text: 'Item' });"
                         "for (let n = 0; n < 300; ++n) {"
                         "  const m = await D.menu.new('Menu', { items: [{ text: 'Sub', items:"
                         "    items.slice(0, 4) }].concat(items.slice(4)) });"
                         "  await m.append([{ text: 'More' }, { item: 'Separator' }]);"
                         "  await m.close(); }"
                         "return 1;"),
              1);
    // The 20 items alone, if kept, would pass the limit in round 205 (205 × 20 = 4100), so the
    // loop could not have finished. The same room as before shows that the submenus and the
    // appended items went as well.
    EXPECT_EQ(d.long_run(room_left), json({4096, full}));

    // Items the page got, and the menu in use, stay; the rest go with the menu's handle.
    ASSERT_EQ(d.run("window.kept = await D.menu.new('Menu', { items: ["
                    "{ id: 'known', text: 'Known' }, { id: 'quiet', text: 'Quiet' },"
                    "{ id: 'sub', text: 'Sub', items: [{ id: 'deep', text: 'Deep' }] }] });"
                    "window.known = await kept.get('known');"
                    "window.loose = await D.menu.new('MenuItem', { id: 'loose', text: 'Loose' });"
                    "await kept.append(loose); await kept.setAsWindowMenu(); await kept.close();"
                    "return [await known.text(), await loose.text()];"),
              json({"Known", "Loose"}));
    // Two fewer than an empty page: known and loose, which the page holds handles to. The closed
    // menu, quiet, sub and deep no longer count, although the window still shows them.
    EXPECT_EQ(d.long_run(room_left), json({4094, full}));
    auto bar = [&] { return d.bar(); };
    // Known, Quiet, Sub and Loose: closing the handle took nothing out of the bar.
    ASSERT_TRUE(until([&] { return bar().size() == 4; })) << bar().dump();
    // Deep was never handed to the page and sits a level down, so it shows that the menu in use
    // keeps its whole tree alive.
    EXPECT_EQ(bar()[2]["items"][0]["label"], "Deep");
}

// Counts the popups the application holds, not just the visible ones, in three cases: replaced by
// the next, closed by a choice, and refused by the display.
TEST(PageMenu, APopupThatIsReplacedOrNeverShownIsDestroyed) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Dashboard d;
    ASSERT_EQ(d.run("window.ctx = await D.menu.new('Menu', { items: ["
                    "{ id: 'a', text: 'A', action: function (e) { events.push(e); } }] });"
                    "return 1;"),
              1);
    // Each popup replaces the one before, which the user never dismissed.
    EXPECT_EQ(d.long_run("for (let i = 0; i < 200; ++i) await ctx.popup({ x: 10 + i % 50, y: 10 });"
                         "return 1;"),
              1);
    // Of the 200 opened, the last one is left. A popup that was hidden but not destroyed would
    // raise this number.
    EXPECT_EQ(d.counts()["popups"], 1);
    auto popups = [&] { return d.app->request({{"op", "popups"}})["popups"]; };
    ASSERT_TRUE(until([&] { return popups().size() == 1; })) << popups().dump();
    ASSERT_TRUE(d.app->request({{"op", "popup_activate"}, {"path", {"A"}}})["ok"] == true);
    ASSERT_TRUE(until([&] { return d.events() == json({{{"id", "a"}}}); })) << d.events();
    ASSERT_TRUE(until([&] { return d.counts()["popups"] == 0; })) << d.counts().dump();

    // Another program holds the pointer and keyboard: GTK cannot show a popup then.
    Display* other = XOpenDisplay(d.app->display().c_str());
    // A second connection to the application's display, which makes the test another client in the
    // eyes of the X server.
    ASSERT_NE(other, nullptr);
    ::Window root = DefaultRootWindow(other);
    // While one client holds an active grab, the server refuses the grabs of others, and a GTK
    // menu needs one to be shown. Pointer and keyboard are grabbed separately, and both must
    // succeed for the refusals below to mean anything.
    ASSERT_EQ(XGrabPointer(other, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(other, False);
    const json refused = {{"exception",
                           "Error: The menu could not be shown: another program holds the pointer "
                           "or the keyboard"}};
    // Repeated so that popups left behind by refusals would add up in the count checked next.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(d.run("await ctx.popup({ x: 10, y: 10 }); return 1;"), refused) << i;
    EXPECT_EQ(d.counts()["popups"], 0);
    // The user saw nothing either: the log says why.
    EXPECT_NE(d.app->process().err().find("A page's popup menu could not be shown: another "
                                          "program holds the pointer or the keyboard."),
              std::string::npos)
        << d.app->process().err();
    XUngrabKeyboard(other, CurrentTime);
    XUngrabPointer(other, CurrentTime);
    XCloseDisplay(other);
    // The grabs are gone, so the same menu must open again: the refusals did not spoil it.
    EXPECT_EQ(d.run("await ctx.popup({ x: 10, y: 10 }); return 1;"), 1);
    ASSERT_TRUE(until([&] { return popups().size() == 1; })) << popups().dump();
}

// Sends faulty calls one after another to one small menu and compares each answer word for word,
// then checks that the menu and the page's resources are as they were.
TEST(PageMenu, BadInputIsRefusedAndLeavesNothingBehind) {
    Dashboard d;
    // The cases name their targets by resource id. The menu holds sub and plain, sub holds inner,
    // and the image and the loose item belong to no menu.
    json ids = d.run(
        "window.m = await D.menu.new('Menu', { items: [{ kind: 'Submenu', id: 'sub', text: 'Sub',"
        " items: [{ kind: 'Submenu', id: 'inner', text: 'Inner' }] }, { id: 'plain', text: 'P' }]"
        " });"
        "const img = await D.image.new([1, 2, 3, 4], 1, 1);"
        "const other = await D.menu.new('MenuItem', { id: 'loose', text: 'Loose' });"
        "return { menu: m.rid, sub: (await m.get('sub')).rid, inner: (await m.get('inner')).rid,"
        " plain: (await m.get('plain')).rid, image: img.rid, loose: other.rid };");
    // Had the script failed, ids would hold an exception instead, and reading an id from it would
    // throw. This stops with the page's message first.
    ASSERT_TRUE(ids.contains("menu")) << ids.dump();
    auto rid = [&](const char* name) { return ids[name].get<std::uint64_t>(); };
    const std::string r_image = std::to_string(rid("image"));

    struct Case {
        // The name without its "plugin:menu|" prefix, which the loop adds.
        std::string command;
        json args;
        json answer; // {"error": …} or {"value": …}
    };
    auto error = [](std::string text) { return json({{"error", text}}); };
    const json ok = {{"value", nullptr}};
    // Order matters, as all cases share the menus. Loose is given twice in one batch: its second
    // use is refused, and the first must be undone, or the later insert would complain that it is
    // already in a menu rather than about position 5. The "1 items" in the position errors
    // likewise needs sub to hold just inner still. In the batches with new1 and new2 a valid item
    // comes before the bad one, so something has to be taken back.
    const Case cases[] = {
        {"append",
         {{"rid", rid("sub")}, {"items", rid("sub")}},
         error("Cannot insert Menu item \"sub\" into itself or its own submenu")},
        {"append",
         {{"rid", rid("inner")}, {"items", rid("sub")}},
         error("Cannot insert Menu item \"sub\" into itself or its own submenu")},
        {"append",
         {{"rid", rid("menu")}, {"items", rid("menu")}},
         error("Cannot insert Menu \"" + std::to_string(rid("menu")) +
               "\" into itself or its own submenu")},
        {"append",
         {{"rid", rid("inner")}, {"items", rid("plain")}},
         error("Menu item \"plain\" is already in a menu: remove it from there first")},
        {"append",
         {{"rid", rid("sub")}, {"items", {rid("loose"), rid("loose")}}},
         error("Menu item \"loose\" is already in a menu: remove it from there first")},
        {"append",
         {{"rid", rid("sub")}, {"items", {{"kind", "Menu"}}}},
         error("A menu cannot be an item of another menu: use a Submenu")},
        {"append",
         {{"rid", rid("plain")}, {"items", rid("loose")}},
         error("Resource " + std::to_string(rid("plain")) +
               " (MenuItem \"plain\") is not a menu or submenu")},
        {"append",
         {{"rid", rid("image")}, {"items", rid("loose")}},
         error("Resource " + r_image + " is an image, not a menu or menu item")},
        {"append", {{"rid", 999999}, {"items", rid("loose")}}, error("Resource 999999 not found")},
        {"append",
         {{"rid", rid("sub")}, {"items", rid("image")}},
         error("Resource " + r_image + " is an image, not a menu or menu item")},
        {"append",
         {{"rid", rid("sub")}, {"items", {{{"id", "new1"}, {"text", "ok"}}, {{"kind", "Bogus"}}}}},
         error("Unknown menu item kind \"Bogus\": expected Menu, Submenu, MenuItem, Check, Icon "
               "or Predefined")},
        {"append",
         {{"rid", rid("sub")}, {"items", {{{"id", "new2"}, {"text", "ok"}}, rid("plain")}}},
         error("Menu item \"plain\" is already in a menu: remove it from there first")},
        {"append",
         {{"rid", rid("sub")}, {"items", json(std::vector<json>(1001, {{"text", "x"}}))}},
         error("Too many items: a menu holds at most 1000")},
        {"insert",
         {{"rid", rid("sub")}, {"items", rid("loose")}, {"position", 5}},
         error("Position 5 is out of range: the menu has 1 items")},
        {"remove_at",
         {{"rid", rid("sub")}, {"position", 1}},
         error("Position 1 is out of range: the menu has 1 items")},
        {"remove",
         {{"rid", rid("sub")}, {"item", rid("plain")}},
         error("Menu item \"plain\" is not in this menu")},
        {"new",
         {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
         error("Unknown predefined menu item \"Teleport\": expected one of Separator, Copy, Cut, "
               "Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide, "
               "CloseWindow, Quit, About")},
        {"new",
         {{"kind", "MenuItem"}, {"options", {{"text", "x"}, {"accelerator", "Ctrl+Nope"}}}},
         error("Unreadable accelerator \"Ctrl+Nope\"")},
        {"new",
         {{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
         error("Invalid menu item option text: expected a string")},
        {"new",
         {{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", rid("plain")}}}},
         error("Resource " + std::to_string(rid("plain")) + " is a menu item, not an image")},
        {"set_checked",
         {{"rid", rid("plain")}, {"checked", true}},
         error("Resource " + std::to_string(rid("plain")) +
               " (MenuItem \"plain\") is not a "
               "check item")},
        {"set_accelerator",
         {{"rid", rid("plain")}, {"accelerator", "Hyper+Q"}},
         error("Unreadable accelerator \"Hyper+Q\"")},
        {"set_icon",
         {{"rid", rid("plain")}, {"icon", rid("image")}},
         error("Resource " + std::to_string(rid("plain")) +
               " (MenuItem \"plain\") is not an "
               "Icon item")},
        {"text",
         {{"rid", rid("menu")}},
         error("Resource " + std::to_string(rid("menu")) + " (Menu \"" +
               std::to_string(rid("menu")) + "\") is not an item with a text")},
        {"set_as_app_menu",
         {{"rid", rid("sub")}},
         error("Resource " + std::to_string(rid("sub")) + " (Submenu \"sub\") is not a menu")},
        {"set_as_window_menu",
         {{"rid", rid("menu")}, {"window", "nowhere"}},
         error("Window \"nowhere\" not found")},
        {"popup",
         {{"rid", rid("menu")}, {"at", {{"x", "left"}}}},
         error("Invalid argument at for command plugin:menu|popup: expected {x, y} in the "
               "page's pixels")},
        {"set_as_help_menu_for_nsapp", {{"rid", rid("menu")}}, ok},
        {"set_as_windows_menu_for_nsapp", {{"rid", rid("menu")}}, ok},
    };
    // EXPECT lets the remaining cases run after a failure, but a call wrongly accepted may have
    // changed the menus and make later answers differ too. Look at the first failure first.
    for (const auto& c : cases)
        EXPECT_EQ(d.call("plugin:menu|" + c.command, c.args), c.answer)
            << c.command << " " << c.args.dump();
    // The refused calls changed no menu, and the items they made on the way are gone:
    // the next id is just past the ones above and one made by each refused inline batch.
    EXPECT_EQ(d.run("return (await m.items()).map(i => i.id).concat("
                    "(await (await m.get('sub')).items()).map(i => i.id));"),
              json({"sub", "plain", "inner"}));
    // Both were the valid first entries of refused batches for sub. The menu's get searches
    // submenus, so it would find them had they stayed.
    EXPECT_EQ(d.run("return [await m.get('new1'), await m.get('new2')];"),
              json({nullptr, nullptr}));
    // An item still held under this id would answer with its text instead of this error, even if
    // it were in no menu.
    EXPECT_EQ(d.call("plugin:menu|text", {{"rid", rid("loose") + 1}}),
              error("Resource " + std::to_string(rid("loose") + 1) + " not found"));
}

} // namespace
} // namespace tarvex::test
