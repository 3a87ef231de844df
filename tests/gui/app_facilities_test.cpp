// The stock process, opener and app facilities from the real application: the capability
// check, exit codes, a restart that really starts the program again, the opener's address
// limits and its interception of link clicks (through a recorder run instead of the
// desktop's handler), and the application's values and listeners.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the desktop's handler: every run appends "{argc}\t{arg}..." to a log.
struct Recorder {
    TempDir dir;
    // This and the log path are built from dir by their initialisers, so dir must stay declared
    // before them; members are initialised in the order of declaration.
    fs::path path = dir.path() / "open";
    fs::path log = dir.path() / "opened";

    // The script joins its argument count and its arguments with tabs and appends them as one
    // line, so a run with the single argument tel:1 leaves "1", a tab and "tel:1". The tab is a
    // real tab character in the script, while the doubled backslash leaves the line feed for
    // printf to produce. The temporary stream closes at the end of its statement, so the script is
    // complete and no longer open for writing before anything can run it.
    Recorder() {
        std::ofstream(path) << "#!/bin/sh\nline=\"$#\"\nfor a in \"$@\"; do line=\"$line\t$a\"; "
                               "done\nprintf '%s\\n' \"$line\" >> '"
                            << log.string() << "'\n";
        // Gives the owner the execute bit as well; without it the script could not be started as a
        // program.
        fs::permissions(path, fs::perms::owner_all);
    }
    // Reads the log afresh at each call, so it can be polled. Before the first run there is no log
    // file; the stream then fails to open and the result is an empty list.
    std::vector<std::string> lines() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Compares whole lines, count included: an address passed along with a second argument, or
    // split in two, would be logged under another count and not be found here.
    bool has(const std::string& address) const {
        for (const auto& line : lines())
            if (line == "1\t" + address)
                return true;
        return false;
    }
};

// One running application with the servers and directories it depends on. Members are destroyed in
// reverse order, so app goes first, while the pages, its home and the recorder script still exist.
struct Dashboard {
    StandIn server;
    TempDir home;
    Recorder opener;
    std::unique_ptr<GuiApp> app;

    // The pages are registered before the launch because the application loads the first one as it
    // starts. The caller's environment entries are kept and the two addresses are added after
    // them. The checks are EXPECT and not ASSERT, since the latter returns from the function and
    // cannot be used in a constructor.
    explicit Dashboard(GuiApp::Env env = {}, std::vector<std::string> args = {}) {
        server.page("/", "<title>Dashboard</title><body></body>");
        server.page("/next", "<title>Next</title>");
        server.page("/foreign", "<title>Foreign</title>");
        env.emplace_back("TARVEX_TEST_DASHBOARD_URL", server.url("/"));
        env.emplace_back("TARVEX_TEST_OPENER", opener.path.string());
        app = std::make_unique<GuiApp>(TARVEX_GUI_LAUNCHER, home.path(), env, args);
        EXPECT_TRUE(app->started()) << app->process().err();
        EXPECT_TRUE(wait_for_main(*app));
    }
    // Runs one command from whatever page the main window shows at that moment, and gives an
    // object with either "value" or "error". After a navigation the same call therefore speaks for
    // the new page.
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
};

TEST(Facilities, TheDashboardMayCallEachGroupAndAForeignPageNone) {
    Dashboard d;
    // Past the capability check: each answers for itself.
    EXPECT_EQ(d.call("plugin:app|name"), json({{"value", "Tarvex"}}));
    EXPECT_EQ(d.call("plugin:opener|open_url", {{"url", "https://example.com/granted"}}),
              json({{"value", nullptr}}));
    // A deliberately bad code: the complaint about the argument shows that the command itself was
    // reached, without ending the application that the rest of the test needs.
    EXPECT_EQ(d.call("plugin:process|exit", {{"code", "x"}}),
              json({{"error", "Invalid argument code for command plugin:process|exit: expected "
                              "an integer from 0 to 255"}}));
    // The recorder runs as a process of its own and may write after the call has been answered.
    // Waiting for its line here keeps the comparison of the whole log at the end from depending on
    // timing.
    EXPECT_TRUE(until([&] { return d.opener.has("https://example.com/granted"); }));

    // Loads a page from the foreign address in the same window. The calls below must not start
    // until its title is seen, or they could still be made by the dashboard.
    d.app->navigate("main", d.server.foreign_url("/foreign"));
    ASSERT_TRUE(until([&] { return d.app->value("main", "return document.title;") == "Foreign"; }));
    // The arguments are well formed where a command takes some, so that a refusal cannot be
    // mistaken for a complaint about them. The exit comes last with a valid code, 3, which would
    // end the application if it were let through.
    const std::vector<std::pair<std::string, json>> calls = {
        {"plugin:app|name", json::object()},
        {"plugin:app|version", json::object()},
        {"plugin:app|register_listener", {{"event", "theme"}, {"handler", 1}}},
        {"plugin:opener|open_url", {{"url", "https://example.com/foreign"}}},
        {"plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}},
        {"plugin:process|restart", json::object()},
        {"plugin:process|exit", {{"code", 3}}},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(d.call(command, args), refused(command)) << command;
    // A click that the foreign page's script makes on its own is not handed on either (run
    // from a timer long enough that WebKit no longer counts the test's evaluation as the
    // user's gesture).
    d.app->value("main", R"(
      setTimeout(() => {
        const a = document.createElement('a');
        a.href = 'https://example.com/foreign-link'; a.target = '_blank'; a.textContent = 'x';
        document.body.appendChild(a);
        a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0}));
        window.clicked = true;
      }, 1500);
      return true;)");
    // The page sets the flag after dispatchEvent has returned, so once it is true the click's
    // listeners have run.
    ASSERT_TRUE(until([&] { return d.app->value("main", "return window.clicked;") == true; }));
    EXPECT_EQ(d.call("plugin:app|name"), refused("plugin:app|name"));
    // An empty result means that the process was still running when the wait ran out. The half
    // second also gives a recorder started by mistake time to write its line before the log is
    // compared.
    EXPECT_FALSE(d.app->process().wait(std::chrono::milliseconds(500))) << "exit was refused";
    // Compares the entire log, so that neither the refused open_url nor the scripted click may
    // have added a line to the one from the dashboard.
    EXPECT_EQ(d.opener.lines(), std::vector<std::string>{"1\thttps://example.com/granted"});
}

TEST(Facilities, ExitEndsTheApplicationWithThePagesCode) {
    Dashboard d;
    const std::string bad = "Invalid argument code for command plugin:process|exit: expected an "
                            "integer from 0 to 255";
    // Covers a string, both neighbours of the allowed range (-1 and 256), a fraction, a boolean,
    // null and an array. Each refusal must leave the application running, because the next round
    // calls the same one.
    for (const json& code :
         {json("7"), json(-1), json(256), json(1.5), json(true), json(nullptr), json::array({7})})
        EXPECT_EQ(d.call("plugin:process|exit", {{"code", code}}), json({{"error", bad}})) << code;
    // With no arguments given, call sends an empty object, so this is the case of a code that is
    // absent and not merely of the wrong type.
    EXPECT_EQ(d.call("plugin:process|exit"), json({{"error", bad}}));
    EXPECT_FALSE(d.app->process().wait(std::chrono::milliseconds(200)));

    // The timer puts the exit off until the evaluated script has returned, so the evaluation is
    // not cut short by the end of the program it runs in.
    d.app->eval("main", "setTimeout(function () { window.__DESKTOP__.process.exit(7); }, 0);");
    EXPECT_EQ(d.app->process().wait(std::chrono::seconds(30)), 7);
}

// One JSON value per line of the launch log. Parsing is told not to throw, so a line that is not
// valid JSON becomes a discarded value; a missing log gives an empty list. Both matter because the
// log is polled while programs are starting.
std::vector<json> launches(const fs::path& log) {
    std::ifstream in(log);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line, nullptr, false));
    return out;
}

TEST(Facilities, RestartStartsTheProgramAgainAndEnds) {
    // The restarted program is this process's grandchild; once its parent has ended it is
    // handed to us, to be reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Declared before the application, so the directory with the log outlives it.
    TempDir logs;
    const fs::path log = logs.path() / "launches";
    // An argument with a space and an empty one are there because they are the first to be split
    // or dropped if a restart were to pass its arguments on through a joined command line.
    Dashboard d({{"TARVEX_TEST_LAUNCH_LOG", log.string()}}, {"--first", "two words", ""});
    // The baseline for the wait below: exactly one launch is on record, so a second entry can only
    // come from the restart.
    ASSERT_EQ(launches(log).size(), 1u);

    d.app->eval("main", "setTimeout(function () { window.__DESKTOP__.process.relaunch(); }, 0);");
    // The program that asked for the restart ends normally, with code 0. This waits for the first
    // process only; the second is not a child of this one at the start and is followed through the
    // log.
    EXPECT_EQ(d.app->process().wait(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(until([&] { return launches(log).size() == 2; })) << d.app->process().err();
    auto runs = launches(log);
    // The process object in the fixture knows the first program only, so the log is the one source
    // of the second program's id, which is needed to stop it.
    pid_t second = runs[1]["pid"].get<pid_t>();
    EXPECT_NE(runs[0]["pid"], runs[1]["pid"]);
    EXPECT_EQ(runs[0]["args"], runs[1]["args"]);
    // The list starts with the program's own path. Equality with the first launch alone would also
    // hold if both had lost the same argument, hence this comparison with the literal values.
    EXPECT_EQ(runs[1]["args"], json({TARVEX_GUI_LAUNCHER, "--first", "two words", ""}));
    // The first had the test's control channel beyond its standard streams; the second
    // inherited nothing of it.
    EXPECT_GT(runs[0]["fds"].size(), 3u) << runs[0];
    // Exactly the three standard streams. An inherited descriptor would show up here as a further
    // number, and could keep the control channel open after the first program has ended.
    EXPECT_EQ(runs[1]["fds"], json({0, 1, 2}));

    // Nothing else ends the second program, since the fixture only holds the first. After the kill
    // it stays a zombie until waitpid collects it, which works because this process was made the
    // subreaper above.
    kill(second, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(second, &status, 0), second);
}

// One row of the link table. A click can end up cancelled for two reasons, the interception or the
// page's own listener, so handed_on and cancel are kept apart and the expected outcome is worked
// out from both.
struct Link {
    const char* name;
    std::string href;
    const char* target; // nullptr: none
    json click;         // MouseEvent settings beyond bubbles and cancelable
    const char* cancel; // "element", "window": a page listener there cancels the click
    bool nested;        // clicked on an element inside the anchor
    bool handed_on;     // cancelled and given to the opener
};

TEST(Facilities, TheOpenersLimitsAndItsLinkInterception) {
    Dashboard d;
    // The address is a JSON value and not a string, so that the table can also hold a number and
    // null.
    struct Address {
        json url;
        json result;
    };
    auto ok = json({{"value", nullptr}});
    // Two different refusals are told apart: this one for an address that is well formed but has a
    // scheme outside the limits, the next one for text that is not accepted as an address at all.
    auto outside = [](const std::string& url) {
        return json({{"error", "Address not allowed by the opener's scope: " + url}});
    };
    auto invalid = [](const std::string& url) {
        return json({{"error", "Invalid address: " + url}});
    };
    const std::vector<Address> addresses = {
        {"https://example.com/a?b=c#d", ok},
        {"http://example.com:8080/b", ok},
        {"mailto:someone@example.com?subject=Hi", ok},
        {"tel:+15550100", ok},
        {"HTTPS://EXAMPLE.COM/upper", ok},
        {"file:///etc/passwd", outside("file:///etc/passwd")},
        {"javascript:alert(1)", outside("javascript:alert(1)")},
        {"ftp://example.com/file", outside("ftp://example.com/file")},
        {"data:text/html,hi", outside("data:text/html,hi")},
        {"about:blank", outside("about:blank")},
        {"sms:+15550100", outside("sms:+15550100")},
        {"https:/example.com", invalid("https:/example.com")},
        {"http://", invalid("http://")},
        {"example.com", invalid("example.com")},
        {"", invalid("")},
        {"https://exa mple.com/", invalid("https://exa mple.com/")},
        {"https://example.com/\nx", invalid("https://example.com/\nx")},
        {"-x:y", invalid("-x:y")},
        {5,
         {{"error", "Invalid argument url for command plugin:opener|open_url: expected a string"}}},
        {nullptr,
         {{"error", "Invalid argument url for command plugin:opener|open_url: expected a string"}}},
    };
    // A set, because each address is handled by a separate recorder process and the order of their
    // lines in the log is not fixed.
    std::set<std::string> expected;
    for (const auto& a : addresses) {
        EXPECT_EQ(d.call("plugin:opener|open_url", {{"url", a.url}}), a.result) << a.url;
        if (a.result == ok)
            expected.insert("1\t" + a.url.get<std::string>());
    }
    // A path is within the limits only as a file: address, which none of them admits.
    const std::string reveal = "plugin:opener|reveal_item_in_dir";
    EXPECT_EQ(
        d.call(reveal, {{"path", d.home.path().string()}}),
        json({{"error", "Path not allowed by the opener's scope: " + d.home.path().string()}}));
    // A relative path is turned down as a bad argument, before the limits are looked at, hence the
    // different wording from the case above.
    EXPECT_EQ(d.call(reveal, {{"path", "relative/file"}}),
              json({{"error", "Invalid argument path for command " + reveal +
                                  ": expected an absolute path"}}));
    EXPECT_EQ(d.call(reveal, {{"path", 1}}), json({{"error", "Invalid argument path for command " +
                                                                 reveal + ": expected a string"}}));

    // The number at the end makes each link's address distinct, so a line in the log points to one
    // row and the set below loses none of them.
    const std::string base = "https://example.com/link/";
    const std::vector<Link> links = {
        {"blank https", base + "1", "_blank", json::object(), nullptr, false, true},
        {"blank http", "http://example.com/link/2", "_blank", json::object(), nullptr, false, true},
        {"blank mailto", "mailto:a@example.com", "_blank", json::object(), nullptr, false, true},
        {"blank tel", "tel:+15550101", "_blank", json::object(), nullptr, false, true},
        {"blank in capitals", base + "3", "_BLANK", json::object(), nullptr, false, true},
        {"nested element", base + "4", "_blank", json::object(), nullptr, true, true},
        {"ctrl", base + "5", nullptr, {{"ctrlKey", true}}, nullptr, false, true},
        {"shift", base + "6", nullptr, {{"shiftKey", true}}, nullptr, true, true},
        {"relative, ctrl", "/next?relative", nullptr, {{"ctrlKey", true}}, nullptr, false, true},
        {"meta", base + "7", "_blank", {{"metaKey", true}}, nullptr, false, false},
        {"alt", base + "8", "_blank", {{"altKey", true}}, nullptr, false, false},
        {"ctrl and alt",
         base + "9",
         "_blank",
         {{"ctrlKey", true}, {"altKey", true}},
         nullptr,
         false,
         false},
        {"middle button", base + "10", "_blank", {{"button", 1}}, nullptr, false, false},
        {"cancelled on the element", base + "11", "_blank", json::object(), "element", false,
         false},
        {"cancelled on window, later", base + "12", "_blank", json::object(), "window", false,
         false},
        {"javascript", "javascript:void(0)", "_blank", json::object(), nullptr, false, false},
        {"file", "file:///etc/hostname", "_blank", json::object(), nullptr, false, false},
        {"named target", base + "13", "other", json::object(), nullptr, false, false},
    };
    // The capitalised names in the first line are placeholders, filled in for each link.
    // dispatchEvent runs the listeners before it returns, and returns false if one of them called
    // preventDefault, so the outcome is known at once. The window listener has to be removed
    // again, or it would cancel the clicks of the rows that follow.
    const std::string click_js = R"(
      const [href, target, init, cancel, nested] = [HREF, TARGET, INIT, CANCEL, NESTED];
      const a = document.createElement('a');
      a.href = href;
      if (target !== null) a.target = target;
      a.textContent = 'link ';
      const inner = document.createElement('b');
      inner.textContent = 'inner';
      a.appendChild(inner);
      document.body.appendChild(a);
      const stop = e => e.preventDefault();
      if (cancel === 'element') a.addEventListener('click', stop);
      if (cancel === 'window') window.addEventListener('click', stop);
      const e = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true}, init));
      const notCancelled = (nested ? inner : a).dispatchEvent(e);
      window.removeEventListener('click', stop);
      a.remove();
      return {cancelled: !notCancelled};)";
    for (const auto& link : links) {
        std::string script = click_js;
        // Replaces the first occurrence of the name, which is the one in the array at the top of
        // the script. Writing the value as JSON makes it a valid JavaScript literal, with quotes
        // and escapes in place.
        auto put = [&](const std::string& name, const json& value) {
            script.replace(script.find(name), name.size(), value.dump());
        };
        put("HREF", link.href);
        // A null pointer becomes JavaScript's null, and the script then sets no target attribute
        // at all, which is not the same as an empty one.
        put("TARGET", link.target ? json(link.target) : json());
        put("INIT", link.click);
        put("CANCEL", link.cancel ? json(link.cancel) : json());
        put("NESTED", link.nested);
        // Cancelled by the interception, or by the page itself.
        bool cancelled = link.handed_on || link.cancel;
        EXPECT_EQ(d.app->value("main", script), json({{"cancelled", cancelled}})) << link.name;
        // The opener receives the resolved address: for "/next?relative" that is the dashboard's
        // own address with this path, not the text of the attribute.
        if (link.handed_on)
            expected.insert("1\t" + (link.href[0] == '/' ? d.server.url(link.href) : link.href));
    }
    // Everything called before it has been started before it.
    EXPECT_EQ(d.call("plugin:opener|open_url", {{"url", "https://example.com/last"}}), ok);
    expected.insert("1\thttps://example.com/last");
    // The calls are answered before the recorder has necessarily written, so the wait is for the
    // number of lines: 5 accepted addresses, 9 links handed on and the last one, 15 in all.
    EXPECT_TRUE(until([&] { return d.opener.lines().size() >= expected.size(); }));
    auto lines = d.opener.lines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    // The set above hides repeated lines; the count shows an address that was opened twice.
    EXPECT_EQ(lines.size(), expected.size());

    // A plain same-window link still navigates the web view, and opens nothing.
    d.app->eval("main", R"(setTimeout(function () {
      const a = document.createElement('a');
      a.href = '/next'; a.textContent = 'next';
      document.body.appendChild(a);
      a.click();
    }, 0);)");
    EXPECT_TRUE(until([&] { return d.app->value("main", "return document.title;") == "Next"; }));
    // The count is taken again after the navigation, so a line written late by one of the earlier
    // cases would be noticed here too.
    EXPECT_EQ(d.opener.lines().size(), expected.size());
}

TEST(Facilities, TheApplicationsValuesAndListeners) {
    Dashboard d;
    EXPECT_EQ(d.call("plugin:app|name"), json({{"value", "Tarvex"}}));
    EXPECT_EQ(d.call("plugin:app|version"), json({{"value", "0.5.0"}}));
    EXPECT_EQ(d.call("plugin:app|identifier"), json({{"value", "dev.tarvex.desktop.companion"}}));
    // A build run from its build tree: neither a package nor an image.
    EXPECT_EQ(d.call("plugin:app|bundle_type"), json({{"value", "binary"}}));
    // Taken out as a string first because the WebKitGTK version depends on the machine: the
    // pattern fixes the application's part and only the shape of the rest.
    auto shell = d.call("plugin:app|shell_version")["value"].get<std::string>();
    EXPECT_TRUE(std::regex_match(shell, std::regex(R"(0\.5\.0 \(WebKitGTK \d+\.\d+\.\d+\))")))
        << shell;
    // The same version through the page's helper object, which gives the bare value instead of the
    // wrapped answer.
    EXPECT_EQ(d.app->value("main", "return await window.__DESKTOP__.app.getVersion();"), "0.5.0");

    // Two listeners for the desktop's theme; the first is removed again.
    EXPECT_EQ(d.app->value("main", R"(
      window.seen = {first: [], second: []};
      const app = window.__DESKTOP__.app;
      const removeFirst = await app.listen('theme', p => window.seen.first.push(p));
      await app.listen('theme', p => window.seen.second.push(p));
      await removeFirst();
      return true;)"),
              true);
    // Changes the setting inside the application under test, in place of a real change of the
    // desktop's theme.
    d.app->request(
        {{"op", "setting"}, {"name", "gtk-application-prefer-dark-theme"}, {"value", true}});
    // Comparing the whole list checks the payload and also that one change is reported once.
    EXPECT_TRUE(until([&] {
        return d.app->value("main", "return window.seen.second;") ==
               json::parse(R"([{"theme":"dark"}])");
    }));
    d.app->request(
        {{"op", "setting"}, {"name", "gtk-application-prefer-dark-theme"}, {"value", false}});
    EXPECT_TRUE(
        until([&] { return d.app->value("main", "return window.seen.second.length;") == 2; }));
    // By now both changes have reached the second listener, so the empty first list shows a
    // removal that worked and not events that are still on their way.
    EXPECT_EQ(d.app->value("main", "return window.seen;"),
              json::parse(R"({"first":[],"second":[{"theme":"dark"},{"theme":"light"}]})"));

    const std::string reg = "plugin:app|register_listener", rem = "plugin:app|remove_listener";
    EXPECT_EQ(d.call(rem, {{"id", 999}}), json({{"error", "Application listener 999 not found"}}));
    EXPECT_EQ(d.call(rem, {{"id", "1"}}),
              json({{"error", "Invalid argument id for command " + rem +
                                  ": expected a positive integer id"}}));
    // The handler is valid here, so only the event's name can be the cause; the calls below vary
    // one argument at a time in the same way.
    EXPECT_EQ(d.call(reg, {{"event", "resume"}, {"handler", 1}}),
              json({{"error", "Unknown application event \"resume\": expected \"theme\""}}));
    EXPECT_EQ(d.call(reg, {{"event", "theme"}, {"handler", "cb"}}),
              json({{"error", "Invalid argument handler for command " + reg +
                                  ": expected a positive integer id"}}));
    EXPECT_EQ(
        d.call(reg, {{"event", 1}, {"handler", 1}}),
        json({{"error", "Invalid argument event for command " + reg + ": expected a string"}}));
    // The first listener's id (1) is gone; removing it twice is refused.
    EXPECT_EQ(d.call(rem, {{"id", 1}}), json({{"error", "Application listener 1 not found"}}));
}

} // namespace
} // namespace tarvex::test
