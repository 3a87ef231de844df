// Events to pages: from native code to every listening window in order, from a page to
// all windows or one, unlisten, and nothing for a document that is gone. Windows "one" and
// "two" are granted the event group, "three" is not.
#include "support/gui_app.hpp"
#include "support/page_call.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The array for a name is made before the await, so an event that comes in while listen is still
// pending already has a place to go. Listening again under the same name keeps the events received
// so far but replaces the stored unlisten function.
const char* page = R"(<title>events</title><script>
window.got = {};
window.unlisteners = {};
window.listen = async function (name) {
  window.got[name] = window.got[name] || [];
  window.unlisteners[name] = await window.__DESKTOP__.event.listen(name, function (e) {
    window.got[name].push(e);
  });
  return true;
};
window.count = function (name) { return (window.got[name] || []).length; };
</script>)";

// Members are destroyed in reverse order, so the application ends before the server and home
// directory it uses are taken away.
struct Host {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    // The page has to be served before the application starts, since its windows load that address
    // at once.
    Host() {
        server.page("/", page);
        app = std::make_unique<GuiApp>(TARVEX_SHELL_HOST, home.path(),
                                       GuiApp::Env{{"TARVEX_TEST_PAGE_URL", server.url("/")}});
        // Fatal assertions cannot be used in a constructor, so a failed start is recorded here and
        // the test body still runs.
        EXPECT_TRUE(app->started()) << app->process().err();
        // Waits until the page's own script has run in all three windows; before that a call to
        // window.listen would fail for the wrong reason.
        for (const char* label : {"one", "two", "three"})
            EXPECT_TRUE(until(
                [&] { return app->value(label, "return typeof window.listen;") == "function"; }));
    }

    // Gives true on success or the error's message as text, so a test can compare with either.
    // Dumping the name as JSON turns it into a quoted and escaped script literal.
    json listen(const std::string& label, const std::string& event) {
        return app->value(label, "try { return await window.listen(" + json(event).dump() +
                                     "); } catch (e) { return e.message; }");
    }
    // A result that is no number becomes -1, which matches no expected count, so a polling caller
    // simply tries again.
    int count(const std::string& label, const std::string& event) {
        auto n = app->value(label, "return window.count(" + json(event).dump() + ");");
        return n.is_number() ? n.get<int>() : -1;
    }
    // The events in order of arrival, each as the whole object the listener was given, with its
    // event name, id and payload.
    json received(const std::string& label, const std::string& event) {
        return app->value(label, "return window.got[" + json(event).dump() + "];");
    }
};

TEST(Events, NativeEventsReachEveryListeningWindowInOrder) {
    Host host;
    ASSERT_EQ(host.listen("one", "tick"), true);
    ASSERT_EQ(host.listen("two", "tick"), true);
    EXPECT_EQ(host.listen("three", "tick"), "Command plugin:event|listen not allowed by ACL");

    // emit_many uses each index as payload, so the events carry 0 to 299 and the position in the
    // received array must equal the payload. A lost, doubled or swapped event shows at the first
    // index that differs.
    constexpr int burst = 300;
    host.app->request({{"op", "emit_many"}, {"event", "tick"}, {"count", burst}});
    for (const char* label : {"one", "two"}) {
        ASSERT_TRUE(until([&] { return host.count(label, "tick") == burst; }))
            << label << " got " << host.count(label, "tick");
        auto got = host.received(label, "tick");
        for (int i = 0; i < burst; ++i) {
            ASSERT_EQ(got[i]["payload"], i) << label << " out of order at " << i;
            ASSERT_EQ(got[i]["event"], "tick");
            ASSERT_TRUE(got[i]["id"].is_number());
        }
    }
    // Listeners of another event got nothing.
    EXPECT_EQ(host.count("one", "tock"), 0);
}

TEST(Events, TextsArriveAsTheirCharactersAndInvalidBytesAsReplacements) {
    Host host;
    ASSERT_EQ(host.listen("one", "text"), true);
    // "héllo ✓ 😀" as UTF-8, then a stray continuation byte, a lead byte cut short and 0xFF.
    const std::vector<int> bytes = {'h',  0xc3, 0xa9, 'l',  'l', 'o',  ' ', 0xe2, 0x9c, 0x93, ' ',
                                    0xf0, 0x9f, 0x98, 0x80, '|', 0x80, '|', 0xe2, 0x9c, '|',  0xff};
    // Sent as numbers because the request itself is JSON and could not hold these bytes as a text.
    host.app->request({{"op", "emit"}, {"event", "text"}, {"bytes", bytes}});
    // A plain text right behind the invalid one shows that delivery goes on after it.
    host.app->request({{"op", "emit"}, {"event", "text"}, {"payload", "after"}});
    ASSERT_TRUE(until([&] { return host.count("one", "text") == 2; }));
    auto got = host.received("one", "text");
    // The bars keep the three invalid pieces apart. E2 9C is one sequence cut short and gives one
    // replacement character, not one for each byte.
    EXPECT_EQ(got[0]["payload"], "h\u00e9llo \u2713 \U0001F600|\uFFFD|\uFFFD|\uFFFD");
    EXPECT_EQ(got[1]["payload"], "after");
}

TEST(Events, UnlistenStopsDelivery) {
    Host host;
    ASSERT_EQ(host.listen("one", "tick"), true);
    ASSERT_EQ(host.listen("two", "tick"), true);
    ASSERT_EQ(host.listen("one", "done"), true);
    // The page keeps the function that listen resolved to; awaiting it makes sure the listener is
    // removed before anything is emitted.
    ASSERT_EQ(host.app->value("one", "await window.unlisteners.tick(); return true;"), true);
    host.app->request({{"op", "emit"}, {"event", "tick"}, {"payload", 1}});
    // This second event is a fence. Events keep their order, so once "done" has reached window
    // "one", an earlier "tick" would have been there too, and a count of zero means it was not
    // delivered rather than still on its way.
    host.app->request({{"op", "emit"}, {"event", "done"}, {"payload", 2}});
    ASSERT_TRUE(until([&] { return host.count("one", "done") == 1; }));
    // Window "two" still listens, which proves that "tick" was really sent and that unlistening in
    // one window leaves the other alone.
    ASSERT_TRUE(until([&] { return host.count("two", "tick") == 1; }));
    EXPECT_EQ(host.count("one", "tick"), 0);
}

TEST(Events, PagesEmitToAllWindowsOrToOne) {
    Host host;
    for (const char* label : {"one", "two"}) {
        ASSERT_EQ(host.listen(label, "hello"), true);
        ASSERT_EQ(host.listen(label, "direct"), true);
    }
    // The sender is a listener as well, so the loop below also checks that a page receives its own
    // event.
    EXPECT_EQ(host.app->value("two", page_call("plugin:event|emit",
                                               {{"event", "hello"}, {"payload", {{"a", 1}}}})),
              json({{"value", nullptr}}));
    for (const char* label : {"one", "two"}) {
        ASSERT_TRUE(until([&] { return host.count(label, "hello") == 1; })) << label;
        EXPECT_EQ(host.received(label, "hello")[0]["payload"], json({{"a", 1}}));
    }

    // Both windows listen to "direct", so only the target decides who receives it. If 7 also
    // reached "two", it would arrive ahead of 8 and the payload check for "two" would fail.
    EXPECT_EQ(host.app->value("two", "await window.__DESKTOP__.event.emitTo('one', 'direct', 7);"
                                     " return true;"),
              true);
    host.app->request({{"op", "emit"}, {"target", "two"}, {"event", "direct"}, {"payload", 8}});
    ASSERT_TRUE(until([&] { return host.count("one", "direct") == 1; }));
    ASSERT_TRUE(until([&] { return host.count("two", "direct") == 1; }));
    EXPECT_EQ(host.received("one", "direct")[0]["payload"], 7);
    EXPECT_EQ(host.received("two", "direct")[0]["payload"], 8);
    // To a window that does not exist: nothing, and no error.
    EXPECT_EQ(host.app->value("one", page_call("plugin:event|emit_to",
                                               {{"target", "nowhere"}, {"event", "direct"}})),
              json({{"value", nullptr}}));
}

// A page that awaits its emit, or any command that emits and then answers (an install that
// fails after printing why), finds the events already delivered when the answer comes, also
// in a burst, where deliveries are gathered for a moment.
TEST(Events, ACommandsAnswerComesAfterTheEventsItQueuedFirst) {
    Host host;
    ASSERT_EQ(host.listen("two", "seq"), true);
    // The count is checked straight after each await, with no polling: after the emit of 0 it must
    // be 1, after that of 199 it must be 200. An answer that overtakes its event ends the loop
    // with a text, which is not equal to true.
    EXPECT_EQ(host.app->value("two", R"(
      for (let i = 0; i < 200; i++) {
        await window.__DESKTOP__.event.emit('seq', i);
        if (window.count('seq') !== i + 1) return 'answer before its event at ' + i;
      }
      return true;)"),
              true);
    auto got = host.received("two", "seq");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(got[i]["payload"], i);
}

// Calls made at once, small and large events in turn, so that one main-loop turn sends some
// deliveries as the answer to the page's waiting message and others by evaluation, with the
// calls' answers between them: every event arrives once and in order, each answer after its
// own event.
TEST(Events, SmallAndLargeEventsInOneTurnKeepTheirOrderAndTheirAnswers) {
    Host host;
    ASSERT_EQ(host.listen("two", "mixed"), true);
    EXPECT_EQ(host.app->value("two", R"(
      const pad = i => (i % 2 ? 'y' : 'x').repeat(i % 2 ? 10 : 200000);
      const late = [], answers = [];
      for (let i = 0; i < 40; i++)
        answers.push(window.__DESKTOP__.event.emit('mixed', {i: i, pad: pad(i)}).then(() => {
          if (window.count('mixed') < i + 1) late.push(i);
        }));
      await Promise.all(answers);
      if (late.length) return 'answers before their events: ' + late.join(',');
      return window.got.mixed.map(e => e.payload.pad === pad(e.payload.i) ? e.payload.i : -1)
          .join(',');)"),
              [] {
                  std::string order;
                  for (int i = 0; i < 40; ++i)
                      order += (i ? "," : "") + std::to_string(i);
                  return order;
              }());
}

TEST(Events, ANewDocumentDoesNotInheritTheListenersOfTheOldOne) {
    Host host;
    ASSERT_EQ(host.listen("one", "tick"), true);
    // The reload waits for a timer so that this evaluation can finish first; one whose page goes
    // away may never be answered. The mark on window tells the old document from the new, as a
    // reload starts with fresh globals.
    host.app->eval("one", "window.old = true; setTimeout(function () { location.reload(); }, 0);");
    // Both conditions are needed: the mark gone means the old document is gone, and listen defined
    // means the new page's script has run.
    ASSERT_TRUE(until([&] {
        return host.app->value("one", "return window.old === undefined &&"
                                      " typeof window.listen === 'function';") == true;
    }));
    // The reloaded page registers a handler under the same callback id the old one had.
    host.app->value("one", "window.__DESKTOP__.callback(function (e) { window.stale = e; });"
                           " return true;");
    ASSERT_EQ(host.listen("one", "marker"), true);
    // The new document never asked for "tick". The "marker" event that follows is the fence: when
    // it has arrived, a "tick" passed on to the old callback id would already have set
    // window.stale.
    host.app->request({{"op", "emit"}, {"event", "tick"}, {"payload", 1}});
    host.app->request({{"op", "emit"}, {"event", "marker"}, {"payload", 2}});
    ASSERT_TRUE(until([&] { return host.count("one", "marker") == 1; }));
    EXPECT_EQ(host.app->value("one", "return window.stale === undefined;"), true);
}

} // namespace
} // namespace tarvex::test
