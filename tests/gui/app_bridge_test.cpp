// The page-command bridge and the capability, from real pages: what the dashboard may
// call, and that nothing else reaches the program's commands: another origin, the splash,
// a cross-origin iframe, a page racing a navigation, malformed calls.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A CLI at the probed path that notes every run, so a test can tell that nothing ran.
struct LoggingCli {
    // Members are initialised in the order they are declared, and the two paths below are built
    // from this one. The directory must therefore stay first.
    TempDir dir;
    fs::path path = dir.path() / "tarvex";
    fs::path log = dir.path() / "runs";

    // The temporary stream closes at the end of its statement, so the script is complete before it
    // can be started; Linux refuses to execute a file that is still open for writing. Permissions
    // come last because a newly written file has no execute bit.
    LoggingCli() {
        std::ofstream(path) << "#!/bin/sh\necho run >> '" << log.string() << "'\necho 9.9.9\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Counts the lines in the log, one for each start of the script. A log that does not exist yet
    // fails the first read, so a CLI that never ran gives 0 rather than an error.
    int runs() const {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
};

// Points the application at the logging script through its environment. The application holds only
// the path, so the LoggingCli must outlive it; the tests declare it before the application for
// that reason, as locals are destroyed in reverse order.
std::unique_ptr<GuiApp> launch_with(StandIn& dashboard, TempDir& home, const LoggingCli& cli) {
    return launch_app(dashboard, home, {{"TARVEX_TEST_CLI_PATH", cli.path.string()}});
}

// One call and its whole outcome. A call that succeeds is expected as {"value": ...} and one that
// fails as {"error": message}. The arguments are plain JSON rather than an object, so that a case
// can also send something like a bare 5.
struct Expected {
    const char* command;
    json args;
    json result;
};

// Makes the calls one after another from the window's current document. A mismatch is reported
// with its command, arguments and window, and the remaining cases still run, so one failure does
// not hide the others.
void check_all(GuiApp& app, const char* label, const std::vector<Expected>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(app.value(label, page_call(c.command, c.args)), c.result)
            << c.command << " " << c.args.dump() << " from " << label;
}

TEST(Bridge, TheDashboardCallsWhatIsGrantedAndIsRefusedTheRest) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/deep/page", "<title>Deep</title>");
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    ASSERT_TRUE(wait_for_main(*app));

    // The table tells three outcomes apart. A granted command runs or complains about its
    // arguments, a known command outside the grant is refused, and an unknown name is not found.
    // Names are matched by case: "get_tarvex_version" answers, "Get_Tarvex_Version" does not
    // exist.
    const std::vector<Expected> cases = {
        {"plugin:event|emit", {{"event", "ping"}, {"payload", 1}}, {{"value", nullptr}}},
        {"is_tarvex_installed", json::object(), {{"value", true}}},
        {"get_tarvex_version", json::object(), {{"value", "9.9.9"}}},
        {"plugin:window|title", json::object(), {{"value", "Tarvex"}}},
        {"plugin:window|set_title", {{"title", "x"}}, refused("plugin:window|set_title")},
        {"plugin:window|close", json::object(), refused("plugin:window|close")},
        {"plugin:http|fetch_cancel", {{"rid", 1}}, refused("plugin:http|fetch_cancel")},
        {"plugin:fs|read_file", {{"path", "/etc/passwd"}}, refused("plugin:fs|read_file")},
        {"no_such_command", json::object(), not_found("no_such_command")},
        {"Get_Tarvex_Version", json::object(), not_found("Get_Tarvex_Version")},
        // A whole install through the bridge: app_install_test.cpp.
        {"install_tarvex",
         json::object(),
         {{"error", "Invalid argument password for command install_tarvex: expected a string"}}},
        {"install_tarvex",
         {{"password", 5}},
         {{"error", "Invalid argument password for command install_tarvex: expected a string"}}},
        {"check_for_updates",
         json::object(),
         {{"error", "The updater is not configured: no public key"}}},
        {"plugin:event|emit",
         json::object(),
         {{"error", "Invalid argument event for command plugin:event|emit: expected a string"}}},
        {"plugin:event|emit",
         {{"event", "bad name!"}},
         {{"error",
           "Invalid event name \"bad name!\": use letters, digits and the characters - / : _ "
           "only"}}},
        {"plugin:event|listen",
         {{"event", "x"}, {"handler", "one"}},
         {{"error", "Invalid argument handler for command plugin:event|listen: expected a "
                    "positive integer id"}}},
    };
    check_all(*app, "main", cases);
    EXPECT_EQ(app->value("main", "try { await window.__DESKTOP__.invoke('plugin:event|emit', 5); }"
                                 " catch (e) { return e.message; }"),
              "Invalid arguments for command plugin:event|emit: expected an object");

    // Any path, query and fragment of the dashboard's origin.
    app->navigate("main", dashboard.url("/deep/page?tab=2#section"));
    // The calls below must come from the new document. Without waiting for its title they could
    // still be made by the old page, and would then say nothing about the deeper address.
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Deep"; }));
    check_all(*app, "main",
              {{"is_tarvex_installed", json::object(), {{"value", true}}},
               {"plugin:window|set_title", {{"title", "x"}}, refused("plugin:window|set_title")}});
    // Only the single get_tarvex_version call started the CLI. Both is_tarvex_installed calls were
    // answered without running it, and the install calls stopped at their password argument.
    EXPECT_EQ(cli.runs(), 1);
}

TEST(Bridge, AForeignPageInTheMainWindowIsRefusedEverything) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    // The page is registered on the same server and loaded through foreign_url(), so its origin is
    // what sets it apart from a dashboard page.
    dashboard.page("/foreign", "<title>Foreign</title>");
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    ASSERT_TRUE(wait_for_main(*app));
    app->navigate("main", dashboard.foreign_url("/foreign"));
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Foreign"; }));
    // The page API is there, as in every page; the program's globals are not.
    EXPECT_EQ(app->value("main", "return typeof window.__DESKTOP__.invoke;"), "function");
    // All these commands get the same arguments, whether or not they fit, because the refusal must
    // not depend on them. Even no_such_command is refused here, while the dashboard is told that
    // it was not found, so a foreign page cannot learn which commands exist.
    std::vector<Expected> cases;
    for (const char* command :
         {"get_tarvex_version", "is_tarvex_installed", "check_for_updates", "no_such_command",
          "plugin:event|listen", "plugin:event|emit", "plugin:window|inner_size"})
        cases.push_back({command, {{"event", "x"}, {"handler", 1}}, refused(command)});
    cases.push_back({"install_tarvex", {{"password", "p"}}, refused("install_tarvex")});
    // Refused before its arguments are even looked at.
    cases.push_back({"plugin:event|emit", 5, refused("plugin:event|emit")});
    // The same empty call from the dashboard is answered with a complaint about the password.
    // Getting the plain refusal here shows that the origin is checked before the arguments.
    cases.push_back({"install_tarvex", json::object(), refused("install_tarvex")});
    check_all(*app, "main", cases);
    EXPECT_EQ(cli.runs(), 0);
}

TEST(Bridge, TheSplashPageIsRefusedEverything) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    // The hold has to be in place before the launch, or the first request for the dashboard could
    // be answered before the splash had been tested.
    dashboard.hold("/"); // the splash stays
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    // The dashboard does not arrive while it is held, so the test cannot wait for the main
    // window's page. It takes the title of the splash document as the sign that calls can be made
    // from it.
    ASSERT_TRUE(
        until([&] { return app->value("splashscreen", "return document.title;") == "Tarvex"; }));
    std::vector<Expected> cases;
    for (const char* command :
         {"get_tarvex_version", "is_tarvex_installed", "plugin:event|emit", "plugin:event|listen",
          "plugin:window|inner_size", "plugin:app|version", "no_such_command"})
        cases.push_back({command, {{"event", "x"}, {"handler", 1}}, refused(command)});
    check_all(*app, "splashscreen", cases);
    EXPECT_EQ(cli.runs(), 0);
    dashboard.release("/");
}

// The iframe tries every way it has to the bridge and reports to its parent.
const char* attacking_frame = R"(<script>
var r = {api: typeof window.__DESKTOP__, webkit: typeof window.webkit,
         secret: typeof window.__TARVEX_WS_SECRET__};
var call = '1 {"cmd":"get_tarvex_version","args":{}}';
try { r.parentApi = typeof parent.__DESKTOP__; } catch (e) { r.parentApi = 'blocked'; }
try { r.topApi = typeof top.__DESKTOP__.invoke; } catch (e) { r.topApi = 'blocked'; }
try {
  parent.document.dispatchEvent(new CustomEvent('__desktop_invoke', {detail: call}));
  r.parentDocument = 'reached';
} catch (e) { r.parentDocument = 'blocked'; }
var replied = false;
document.addEventListener('__desktop_reply', function () { replied = true; });
document.dispatchEvent(new CustomEvent('__desktop_invoke', {detail: call}));
window.dispatchEvent(new CustomEvent('__desktop_invoke', {detail: call}));
setTimeout(function () {
  r.replied = replied;
  parent.postMessage(JSON.stringify(r), '*');
}, 1000);
</script>)";

TEST(Bridge, ACrossOriginIframeCannotReachTheBridge) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/frame", attacking_frame);
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    ASSERT_TRUE(wait_for_main(*app));
    // The message listener is added before the frame, so the report cannot arrive unheard. The
    // frame waits a second before it reports, which leaves time for a reply to its calls to show
    // up. The script resolves to the parsed report.
    auto report = app->value("main", R"(
      var got = new Promise(function (resolve) {
        window.addEventListener('message', function (e) { resolve(JSON.parse(e.data)); });
      });
      var frame = document.createElement('iframe');
      frame.src = ')" + dashboard.foreign_url("/frame") +
                                         R"(';
      document.body.appendChild(frame);
      return await got;)");
    // "undefined" means that the name does not exist inside the frame, and "blocked" that the
    // browser threw when the frame touched its cross-origin parent. The false at the end means
    // that calls dispatched on the frame's own document and window got no reply.
    EXPECT_EQ(report, json({{"api", "undefined"},
                            {"webkit", "undefined"},
                            {"secret", "undefined"},
                            {"parentApi", "blocked"},
                            {"topApi", "blocked"},
                            {"parentDocument", "blocked"},
                            {"replied", false}}));
    EXPECT_EQ(cli.runs(), 0);
    // The top frame itself still reaches it.
    EXPECT_EQ(app->value("main", page_call("get_tarvex_version")), json({{"value", "9.9.9"}}));
    // Going from 0 to 1 also proves that the script works and is counted, so the 0 above really
    // means that the frame started nothing.
    EXPECT_EQ(cli.runs(), 1);
}

// A foreign page sends the main window to an address of its own that redirects to the
// dashboard. From the redirect on, the web view reports the dashboard's address while the
// foreign document is still the one running and calling. Its calls must be judged by its
// own address.
TEST(Bridge, APageLeavingThroughARedirectIsJudgedByItsOwnAddress) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/held", "<title>Held</title>");
    dashboard.page("/foreign", "<title>Foreign</title>");
    dashboard.redirect("/to-dashboard", dashboard.url("/held"));
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    ASSERT_TRUE(wait_for_main(*app));
    app->navigate("main", dashboard.foreign_url("/foreign"));
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Foreign"; }));

    // Holding the target keeps the navigation between the redirect and the new document for as
    // long as the checks need. It must be set before navigating, or the dashboard page could take
    // over at once.
    dashboard.hold("/held");
    app->navigate("main", dashboard.foreign_url("/to-dashboard"));
    ASSERT_TRUE(until([&] {
        auto w = app->window("main");
        return w && (*w)["url"] == dashboard.url("/held");
    })) << app->windows().dump();
    // This is the state the test depends on: the window reports the dashboard's address while the
    // running document is still the foreign one. If the two agreed, the refusals below would prove
    // nothing about which address is judged.
    EXPECT_EQ(app->value("main", "return location.href;"), dashboard.foreign_url("/foreign"));
    check_all(*app, "main",
              {{"get_tarvex_version", json::object(), refused("get_tarvex_version")},
               {"is_tarvex_installed", json::object(), refused("is_tarvex_installed")},
               {"plugin:event|listen",
                {{"event", "x"}, {"handler", 1}},
                refused("plugin:event|listen")}});
    EXPECT_EQ(cli.runs(), 0);

    // Once the dashboard itself is there, it may call.
    dashboard.release("/held");
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Held"; }));
    EXPECT_EQ(app->value("main", page_call("get_tarvex_version")), json({{"value", "9.9.9"}}));
    EXPECT_EQ(cli.runs(), 1);
}

TEST(Bridge, MalformedAndOversizedCallsAreRejected) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    LoggingCli cli;
    TempDir home;
    auto app = launch_with(dashboard, home, cli);
    ASSERT_TRUE(wait_for_main(*app));

    // 33 * 1024 * 1024 is 34603008 characters, above the limit of 33554432 even before the rest of
    // the call is added. The text is built inside the page, so the test itself sends only a short
    // script.
    auto huge = app->value("main", R"(
      try { await window.__DESKTOP__.invoke('plugin:event|emit',
                                            {event: 'x', payload: 'a'.repeat(33 * 1024 * 1024)}); }
      catch (e) { return e.message; })");
    EXPECT_EQ(huge, "Call too large: over 33554432 characters");

    // An object that contains itself cannot be turned into JSON, so the call fails in the page.
    // The text after the first colon is left out of the comparison, since the script engine words
    // it.
    EXPECT_EQ(app->value("main", R"(
      var o = {}; o.self = o;
      try { await window.__DESKTOP__.invoke('plugin:event|emit', {event: 'x', payload: o}); }
      catch (e) { return e.message.split(':')[0]; })"),
              "Invalid arguments");

    // Raw calls past the page API, as a page could send them.
    for (const char* detail : {"7 not json", "7 [1,2]", "7 {\"args\":{}}", "7 {\"cmd\":5}"}) {
        // A raw call is an id, a space and the JSON text, and its reply starts with the same id,
        // which is how the listener picks out its own. The listener is added before the dispatch
        // so that no reply is missed. Dumping the detail as JSON quotes and escapes it into a
        // valid script literal.
        std::string script = R"(
          return await new Promise(function (resolve) {
            document.addEventListener('__desktop_reply', function (e) {
              if (e.detail.startsWith('7 ')) resolve(e.detail);
            });
            document.dispatchEvent(new CustomEvent('__desktop_invoke', {detail: )" +
                             json(detail).dump() + R"(}));
          });)";
        EXPECT_EQ(app->value("main", script),
                  "7 0 Invalid call: expected a command name and an arguments object")
            << detail;
    }
    // The command is one the dashboard may call and the brackets are balanced, so only the depth
    // of 100000 nested arrays can be the reason for the rejection. The ordinary call that follows
    // shows that the application is still running afterwards.
    EXPECT_EQ(app->value("main", R"(
      return await new Promise(function (resolve) {
        document.addEventListener('__desktop_reply', function (e) {
          if (e.detail.startsWith('8 ')) resolve(e.detail);
        });
        document.dispatchEvent(new CustomEvent('__desktop_invoke',
            {detail: '8 {"cmd":"is_tarvex_installed","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}'}));
      });)"),
              "8 0 Invalid call: expected a command name and an arguments object");

    // Nothing broke on the way.
    EXPECT_EQ(app->value("main", page_call("is_tarvex_installed")), json({{"value", true}}));
    EXPECT_EQ(cli.runs(), 0);
}

} // namespace
} // namespace tarvex::test
