// The Edit menu through its accelerators, pressed as real keys on the X server: Undo and
// Redo replay as Meta+Z / Meta+Shift+Z in the page, the stock items edit the focused field.
#include "support/launch.hpp"

namespace tarvex::test {
namespace {

using nlohmann::json;

// Presses the Edit menu's accelerators and reads from the page what they did. The page keeps a log
// of the Z keydowns that arrive without Ctrl, which leaves out the real key press, and log_of
// fetches that log from a window. Keys and page scripts take effect asynchronously, so the tests
// poll with until before they compare. Tests that need the page half loaded serve it with an image
// whose answer is held back until they release it.
const char* editor_page = R"(<title>Editor</title>
<input id="field" value="hello"><input id="other">
<script>
window.log = [];
window.cancel = false;
function record(where) {
  return function (e) {
    if (e.key !== 'z' && e.key !== 'Z') return;
    // The real key press reaches the page first; only the menu's replays are logged here.
    if (e.ctrlKey) return;
    log.push({where: where, key: e.key, code: e.code, meta: e.metaKey, shift: e.shiftKey,
              ctrl: e.ctrlKey,
              target: e.target === window ? 'window' : e.target.id || e.target.nodeName});
    if (where === 'field' && window.cancel) e.preventDefault();
  };
}
document.getElementById('field').addEventListener('keydown', record('field'));
window.addEventListener('keydown', record('window'));
</script>)";

json log_of(GuiApp& app, const std::string& label = "main") {
    return app.value(label, "return window.log;");
}

TEST(Menu, BothWindowsCarryTheEditMenu) {
    StandIn dashboard;
    dashboard.page("/", editor_page);
    dashboard.page("/slow.png", "");
    dashboard.page("/", std::string(editor_page) + "<img src=\"/slow.png\">");
    dashboard.hold("/slow.png");
    TempDir home;
    auto app = launch_app(dashboard, home);
    // The whole JSON is compared, so a missing, added or reordered item fails. The empty object
    // between Redo and Cut is an entry with neither label nor accelerator.
    const json edit = {{{"title", "Edit"},
                        {"items",
                         {{{"label", "Undo"}, {"accelerator", "<Primary>z"}},
                          {{"label", "Redo"}, {"accelerator", "<Primary><Shift>z"}},
                          json::object(),
                          {{"label", "Cut"}, {"accelerator", "<Primary>x"}},
                          {{"label", "Copy"}, {"accelerator", "<Primary>c"}},
                          {{"label", "Paste"}, {"accelerator", "<Primary>v"}},
                          {{"label", "Select All"}, {"accelerator", "<Primary>a"}}}}}};
    for (const char* label : {"splashscreen", "main"})
        EXPECT_EQ(app->request({{"op", "menu"}, {"label", label}})["menu"], edit) << label;
    dashboard.release("/slow.png");
}

TEST(Menu, UndoAndRedoReachTheFocusedFieldAsMetaZ) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn dashboard;
    dashboard.page("/", editor_page);
    TempDir home;
    // Declared last, so the application is destroyed first, while its server and home directory
    // still exist.
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*app));
    app->value("main", "document.getElementById('field').focus(); return true;");

    app->keys("ctrl+z");
    // On the field, bubbling up to the window, then once more on the window because no
    // one cancelled it. (The real Ctrl+Z went to the page first, which left it alone.)
    const json undo_field = {{"where", "field"}, {"key", "z"},     {"code", "KeyZ"},
                             {"meta", true},     {"shift", false}, {"ctrl", false},
                             {"target", "field"}};
    json undo_bubbled = undo_field;
    undo_bubbled["where"] = "window";
    json undo_again = undo_bubbled;
    undo_again["target"] = "window";
    ASSERT_TRUE(until([&] { return log_of(*app).size() == 3; })) << log_of(*app).dump();
    EXPECT_EQ(log_of(*app), json({undo_field, undo_bubbled, undo_again}));

    // Cancelled on the field: not dispatched to the window a second time.
    app->value("main", "window.log = []; window.cancel = true; return true;");
    app->keys("ctrl+shift+z");
    // Only the shift flag differs from Undo: the replay's key stays the lower-case "z" although
    // Shift is set.
    json redo_field = undo_field;
    redo_field["shift"] = true;
    json redo_window = redo_field;
    redo_window["where"] = "window";
    // Cancelling does not stop the bubbling, so the field and the window still log one entry each.
    // The test is for at least 2, so that a wrong third entry is reported by the comparison below
    // and not as a timeout.
    ASSERT_TRUE(until([&] { return log_of(*app).size() >= 2; }));
    // That something does not happen cannot be polled for; the pause gives a third entry time to
    // show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log_of(*app), json({redo_field, redo_window}));
}

TEST(Menu, UndoGoesToEveryPageTheSplashIncluded) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn dashboard;
    dashboard.page("/", editor_page);
    dashboard.page("/slow.png", "");
    dashboard.page("/", std::string(editor_page) + "<img src=\"/slow.png\">");
    dashboard.hold("/slow.png"); // the main window stays hidden
    TempDir home;
    auto app = launch_app(dashboard, home);
    // The log is an array as soon as the page's script has run, which does not need the held
    // image.
    ASSERT_TRUE(until([&] { return log_of(*app).is_array(); }));
    app->request({{"op", "focus"}, {"label", "splashscreen"}});
    // A real key press goes to the active window, so the splash must have become active before the
    // key is sent.
    ASSERT_TRUE(until([&] { return window_is(*app, "splashscreen", "active", true); }));
    app->keys("ctrl+z");
    // The hidden dashboard has no focused element: the event goes to its body.
    ASSERT_TRUE(until([&] { return log_of(*app).size() == 2; })) << log_of(*app).dump();
    // An event on the body never passes the field's listener. The two entries are the window's:
    // one bubbled up with target BODY, one dispatched on the window itself.
    EXPECT_EQ(log_of(*app)[0]["target"], "BODY");
    EXPECT_EQ(log_of(*app)[0]["meta"], true);
    dashboard.release("/slow.png");
}

TEST(Menu, StockItemsEditTheFocusedField) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn dashboard;
    dashboard.page("/", editor_page);
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*app));
    app->value("main", "document.getElementById('field').focus(); return true;");
    app->keys("ctrl+a");
    // "hello" has five characters, so all of it selected reads as 0 to 5. Copying before that
    // would take an incomplete selection.
    ASSERT_TRUE(until([&] {
        return app->value("main", "var f = document.getElementById('field');"
                                  " return [f.selectionStart, f.selectionEnd];") == json({0, 5});
    }));
    app->keys("ctrl+c");
    // The paste below needs the copied text to be on the clipboard already.
    ASSERT_TRUE(until([&] {
        return app->request({{"op", "clipboard"}}).value("text", "") == "hello";
    }));
    app->value("main", "document.getElementById('other').focus(); return true;");
    app->keys("ctrl+v");
    ASSERT_TRUE(until([&] {
        return app->value("main", "return document.getElementById('other').value;") == "hello";
    }));
    app->value("main", "document.getElementById('field').focus(); return true;");
    app->keys("ctrl+a");
    app->keys("ctrl+x");
    // The field empties only if the selection came before the cut; with nothing selected "hello"
    // would stay.
    ASSERT_TRUE(until([&] {
        return app->value("main", "return document.getElementById('field').value;") == "";
    }));
}

} // namespace
} // namespace tarvex::test
