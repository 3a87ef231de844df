// Key presses go to the page first, as in a browser: real keys through the X server reach
// the focused page as trusted keydowns, and the Edit menu's accelerators act only on what
// the page did not cancel.
#include "support/launch.hpp"

namespace tarvex::test {
namespace {

using nlohmann::json;

const char* page = R"(<title>Keys</title>
<input id="field" value="hello">
<script>
window.log = [];
window.cancel = [];
window.addEventListener('keydown', e => {
  if ((!e.ctrlKey && !e.metaKey) || ['Control', 'Shift', 'Meta'].includes(e.key)) return;
  const name = (e.ctrlKey ? 'ctrl+' : '') + (e.metaKey ? 'meta+' : '') +
               (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase();
  log.push({key: name, trusted: e.isTrusted,
            target: e.target === window ? 'window' : e.target.id || e.target.nodeName});
  if (cancel.includes(name)) e.preventDefault();
}, true);
</script>)";

struct Keys {
    StandIn dashboard;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    Keys() {
        dashboard.page("/", page);
        app = launch_app(dashboard, home);
        EXPECT_TRUE(wait_for_main(*app));
        app->value("main", "document.getElementById('field').focus(); return true;");
    }
    // As text: WebKit now and then fails to hand back an array of objects ("Unsupported
    // result type").
    json log() {
        json text = app->value("main", "return JSON.stringify(window.log);");
        return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : text;
    }
    void reset(const json& cancel = json::array()) {
        app->value("main", "window.log = []; window.cancel = " + cancel.dump() + "; return true;");
    }
    // Until the log holds this many entries, and then a moment for anything that follows.
    json log_after(std::size_t entries) {
        EXPECT_TRUE(until([&] { return log().size() >= entries; })) << log();
        std::this_thread::sleep_for(500ms);
        return log();
    }
    std::string clipboard() { return app->request({{"op", "clipboard"}}).value("text", ""); }
    json selection() {
        return app->value("main", "var f = document.getElementById('field');"
                                  " return [f.selectionStart, f.selectionEnd];");
    }
};

json entry(const char* key, bool trusted) {
    return {{"key", key}, {"trusted", trusted}, {"target", "field"}};
}

TEST(Keys, CopyGoesToThePageFirstAndActsOnlyWhenNotCancelled) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Keys k;
    k.app->value("main", "document.getElementById('field').select(); return true;");
    k.reset({"ctrl+c"});
    k.app->keys("ctrl+c");
    EXPECT_EQ(k.log_after(1), json({entry("ctrl+c", true)}));
    EXPECT_EQ(k.clipboard(), "");

    k.reset();
    k.app->keys("ctrl+c");
    ASSERT_TRUE(until([&] { return k.clipboard() == "hello"; }));
    EXPECT_EQ(k.log_after(1), json({entry("ctrl+c", true)}));
}

TEST(Keys, SelectAllReachesThePageAndSelectsWhenNotCancelled) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Keys k;
    k.app->value("main", "document.getElementById('field').setSelectionRange(1, 1); return true;");
    k.reset({"ctrl+a"});
    k.app->keys("ctrl+a");
    EXPECT_EQ(k.log_after(1), json({entry("ctrl+a", true)}));
    EXPECT_EQ(k.selection(), json({1, 1}));

    k.reset();
    k.app->keys("ctrl+a");
    ASSERT_TRUE(until([&] { return k.selection() == json({0, 5}); }));
    EXPECT_EQ(k.log_after(1), json({entry("ctrl+a", true)}));
}

// WebKit does not undo by itself: an uncancelled Ctrl+Z comes back to the window, whose
// Undo replays it as Meta+Z; a cancelled one ends in the page.
TEST(Keys, UndoAndRedoFollowOnlyUncancelledKeys) {
    SKIP_WITHOUT_INPUT_INJECTION();
    Keys k;
    struct Case {
        const char* keys;
        const char* replay;
    };
    for (const Case c : {Case{"ctrl+z", "meta+z"}, Case{"ctrl+shift+z", "meta+shift+z"}}) {
        k.reset();
        k.app->keys(c.keys);
        // The undo and redo scripts dispatch on the field and, not cancelled, on the window.
        EXPECT_EQ(k.log_after(3),
                  json({entry(c.keys, true),
                        entry(c.replay, false),
                        {{"key", c.replay}, {"trusted", false}, {"target", "window"}}}))
            << c.keys;

        k.reset({c.keys});
        k.app->keys(c.keys);
        EXPECT_EQ(k.log_after(1), json({entry(c.keys, true)})) << c.keys;
    }
}

} // namespace
} // namespace tarvex::test
