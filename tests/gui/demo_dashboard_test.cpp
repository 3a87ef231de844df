// The demo dashboard (demo/, served by demo/server.py) in the real application: a terminal
// session typed into xterm.js and read back from its buffer, and the CLI installer against
// a stand-in release server with its progress bar. Both leave screenshots for the README.
#include "support/canned_server.hpp"
#include "support/gui_app.hpp"
#include "support/minisign_keys.hpp"
#include "support/readme.hpp"

#include "app/installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// demo/server.py on a free port.
struct DemoServer {
    // Port 0 leaves the choice to the kernel, so runs side by side do not collide; the number is
    // known only from the line the server prints, which the constructor waits for.
    Process process{
        "/usr/bin/python3", {std::string(TARVEX_DEMO_DIR) + "/server.py", "--port", "0"}, {}};
    // Ends with the slash the pattern captures. It stays empty when the server never prints its
    // line, which is why each test asserts on it before launching the application.
    std::string url;

    // Failures here are EXPECTs because GoogleTest's ASSERT macros return from the function, which
    // a constructor does not allow; the test itself stops on the empty url.
    DemoServer() {
        // The slash after the digits and the line's end must both have arrived, so a port number
        // cut short in a partial read cannot match.
        static const std::regex line(R"(demo dashboard on (http://localhost:\d+/)\n)");
        std::smatch m;
        EXPECT_TRUE(process.wait_for_out(
            [&](const std::string& out) { return std::regex_search(out, m, line); }, 30s))
            << process.err();
        // A smatch holds iterators into the string it searched, and the one handed to the lambda
        // above is not this function's to keep. The search is repeated on a local copy that lives
        // until the url has been copied out of the match.
        std::string out = process.out();
        if (std::regex_search(out, m, line))
            url = m[1];
    }
};

// Returns once the window is active and the page says it is ready, so a test can click and type at
// once. The environment is taken by value and added to, leaving the caller's as it was. A failed
// wait is recorded but the application is still returned, so the test goes on to its own
// assertions.
std::unique_ptr<GuiApp> launch_demo(const DemoServer& demo, const TempDir& home,
                                    GuiApp::Env env = {}) {
    env.emplace_back("TARVEX_TEST_DASHBOARD_URL", demo.url);
    // WebKit's DMA-BUF renderer draws where a screenshot of the X window does not see it.
    env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    auto app = std::make_unique<GuiApp>(TARVEX_GUI_LAUNCHER, home.path(), env);
    EXPECT_TRUE(app->started()) << app->process().err();
    // There is no window at first, hence the test of w before its fields. Being active matters as
    // much as existing: type() sends key presses, which go to whatever has the focus.
    EXPECT_TRUE(until([&] {
        auto w = app->window("main");
        return w && (*w)["active"] == true;
    })) << app->process().err();
    // The page's own promise, awaited inside the script. The window can be active before the page
    // has finished setting up, and the tests use window.demo and the page's buttons straight after
    // this.
    EXPECT_EQ(app->value("main", "return await window.demo.ready;"), true) << app->process().err();
    return app;
}

// What the application said, for a test that failed.
struct SayOnFailure {
    // A reference, so this object has to be declared after the application in a test: it is then
    // destroyed first, while the process's output can still be read.
    GuiApp& app;
    // Runs on every way out of the test, including the early return of a failed ASSERT, and also
    // prints after an EXPECT that let the test go on.
    ~SayOnFailure() {
        if (::testing::Test::HasFailure())
            std::cerr << "the application's standard error:\n" << app.process().err();
    }
};

// After the page's indigo header is on screen, so the picture shows the page.
bool screenshot(GuiApp& app, const std::string& name) {
    // One pixel is polled until its red is below 60 and its blue above 60. A blank white page
    // (255, 255, 255) fails on red and a black one (0, 0, 0) on blue, so neither is taken for the
    // header. An answer without an array counts as not drawn yet.
    bool drawn = until([&] {
        auto rgb = app.request({{"op", "pixel"}, {"label", "main"}, {"x", 700}, {"y", 45}})["rgb"];
        return rgb.is_array() && rgb[0].get<int>() < 60 && rgb[2].get<int>() > 60;
    });
    // Leaves before any file is written, so a picture from an earlier run is not replaced by one
    // of an unfinished page.
    if (!drawn)
        return false;
    fs::create_directories(TARVEX_SCREENSHOT_DIR);
    const fs::path file = fs::path(TARVEX_SCREENSHOT_DIR) / name;
    return app.request({{"op", "screenshot"}, {"label", "main"}, {"path", file.string()}})["ok"] ==
           true;
}

// Real key presses, one per character, then Return (a US keyboard, as Xvfb's is).
void type(GuiApp& app, const std::string& text) {
    // Space, dollar and minus are sent by key name; other characters go as they stand, which
    // covers the lower-case letters and digits these tests type. "pid-$$" becomes p, i, d, minus,
    // shift+4, shift+4. Text with other punctuation or capitals may need further cases here.
    for (char c : text)
        app.keys(c == ' '   ? "space"
                 : c == '$' ? "shift+4"
                 : c == '-' ? "minus"
                            : std::string(1, c));
    app.keys("Return");
}

// The newest session's terminal, line by line as xterm.js holds it.
const char* screen_lines = R"(
  const run = [...window.demo.sessions.values()].pop();
  if (!run) return null;
  const buffer = run.term.buffer.active, lines = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
  return {lines, cols: run.term.cols, rows: run.term.rows, closed: run.closed,
          focused: run.card.contains(document.activeElement),
          finish: run.finish, label: run.card.querySelector('.finish').textContent};)";

// Compares whole lines, which the page script has already trimmed on the right. The line on which
// "echo copy-me" was typed therefore does not count as its output "copy-me". The script answers
// null while there is no session, and that is simply "not there".
bool has_line(const json& screen, const std::string& line) {
    if (!screen.is_object())
        return false;
    for (const auto& l : screen["lines"])
        if (l == line)
            return true;
    return false;
}

// The session is driven from both ends: keys go in through the window, and the result is read from
// xterm.js's buffer. The server and the home directory are declared before the application, so
// they outlive it when the test ends or an ASSERT leaves early.
TEST(Demo, ATerminalSessionTypedIntoXterm) {
    DemoServer demo;
    ASSERT_FALSE(demo.url.empty());
    TempDir home;
    auto app = launch_demo(demo, home, {{"SHELL", "/bin/sh"}});
    SayOnFailure say{*app};
    // The script ends in "return true" so that there is a definite answer to compare: a missing
    // button would throw on click() and never reach it.
    ASSERT_EQ(app->value("main", "document.querySelector('[data-command=terminal]').click();"
                                 "return true;"),
              true);
    json screen;
    // Typing has to wait for both the prompt and the focus, since keys pressed before the terminal
    // has the focus would go elsewhere in the page. The last answer stays in screen for the
    // failure message and for the size below.
    ASSERT_TRUE(until([&] {
        screen = app->value("main", screen_lines);
        return screen.is_object() && !screen["lines"].empty() &&
               !screen["lines"][0].get<std::string>().empty() && // the prompt
               screen["focused"] == true;
    })) << screen.dump();

    // The terminal's size is the view's, not the 24 × 80 it starts with.
    type(*app, "stty size");
    // Rows come first because "stty size" prints them first. The figures are xterm.js's, the
    // answer is the kernel's for the shell's terminal, so a match shows that the size reached the
    // program.
    const std::string size =
        std::to_string(screen["rows"].get<int>()) + " " + std::to_string(screen["cols"].get<int>());
    // Without this the comparison below could pass on the starting size alone, with no resize ever
    // sent.
    EXPECT_NE(size, "24 80");
    // The assignment inside the call refreshes screen on each try, so a failure prints the last
    // state seen.
    ASSERT_TRUE(until([&] { return has_line(screen = app->value("main", screen_lines), size); }))
        << size << " " << screen.dump();

    // The output is 3, 4 and 5 on lines of their own; the typed line "seq 3 5" equals none of
    // them, so a match can only be output.
    type(*app, "seq 3 5");
    ASSERT_TRUE(until([&] {
        screen = app->value("main", screen_lines);
        return has_line(screen, "4") && has_line(screen, "5");
    })) << screen.dump();
    EXPECT_TRUE(screenshot(*app, "demo-terminal.png"));

    type(*app, "exit");
    // The finish message and the closing of the session are separate facts, and both are awaited
    // before either is checked. A key that is absent reads as null through the non-const
    // operator[], so it counts as not yet come.
    ASSERT_TRUE(until([&] {
        screen = app->value("main", screen_lines);
        return screen.is_object() && !screen["finish"].is_null() && screen["closed"] == true;
    })) << screen.dump();
    EXPECT_EQ(screen["finish"]["success"], true);
    EXPECT_EQ(screen["finish"]["data"], json::object());
    EXPECT_EQ(screen["label"], "finished: success");
    EXPECT_TRUE(has_line(screen, "Session ended exit code 0")) << screen.dump();
}

// The newest session's lines after the first one that holds `marker`.
std::vector<std::string> lines_after(const json& screen, const std::string& marker) {
    // The flag is set after the line has been handled, so the marker's own line is left out and
    // everything below it is kept. From "$ echo pid-$$", "pid-42", "$" the marker "echo pid-"
    // gives "pid-42" and "$". An empty marker is found in the first line, so it gives all lines
    // but that one.
    std::vector<std::string> out;
    bool seen = false;
    if (screen.is_object())
        for (const auto& l : screen["lines"]) {
            if (seen)
                out.push_back(l);
            seen = seen || l.get<std::string>().find(marker) != std::string::npos;
        }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A dashboard's terminal as a user has it: as tall as the window lets it be, its selection
// copied with Ctrl+Shift+C, and its shell still there after the page is reloaded.
TEST(Demo, ATerminalFollowsTheWindowCopiesItsSelectionAndOutlivesAReload) {
    DemoServer demo;
    ASSERT_FALSE(demo.url.empty());
    TempDir home;
    auto app = launch_demo(demo, home, {{"SHELL", "/bin/sh"}});
    SayOnFailure say{*app};
    ASSERT_EQ(app->value("main", "document.querySelector('[data-command=terminal]').click();"
                                 "return true;"),
              true);
    json screen;
    // Refreshes the shared screen on each call. It is used twice, for the new session and again
    // after the reload, where the focus must have returned to the terminal before more is typed.
    auto prompted = [&] {
        screen = app->value("main", screen_lines);
        return screen.is_object() && !screen["lines"].empty() &&
               !screen["lines"][0].get<std::string>().empty() && screen["focused"] == true;
    };
    ASSERT_TRUE(until(prompted)) << screen.dump();

    // The height follows the window's, as the width does, and the program learns it.
    const int tall_rows = screen["rows"];
    EXPECT_GE(tall_rows, 30) << "a 900 pixel high window";
    // The current size is read first so that only the height changes: the width is passed back as
    // it was.
    auto window = app->window("main");
    ASSERT_TRUE(window);
    app->request({{"op", "resize"},
                  {"label", "main"},
                  {"width", (*window)["width"]},
                  {"height", (*window)["height"].get<int>() - 250}});
    // Ten rows fewer is what 250 pixels take away when a row is 25 pixels high; smaller rows lose
    // more. From 40 rows, for example, the wait ends at 30 or below.
    ASSERT_TRUE(until([&] {
        screen = app->value("main", screen_lines);
        return screen.is_object() && screen["rows"].get<int>() <= tall_rows - 10;
    })) << screen.dump();
    // Built from the screen just read, after the resize, so the shell has to report the new size
    // and not the one it started with.
    const std::string size =
        std::to_string(screen["rows"].get<int>()) + " " + std::to_string(screen["cols"].get<int>());
    type(*app, "stty size");
    ASSERT_TRUE(until([&] { return has_line(screen = app->value("main", screen_lines), size); }))
        << size << " " << screen.dump();

    // Ctrl+Shift+C puts the terminal's selection on the clipboard.
    type(*app, "echo copy-me");
    ASSERT_TRUE(until([&] {
        return has_line(screen = app->value("main", screen_lines), "copy-me");
    })) << screen.dump();
    // Finds the output row by its exact text and selects 7 cells from column 0, the length of
    // "copy-me". The selection is read back before any key is pressed, so a failure here is one of
    // selecting and not of copying.
    ASSERT_EQ(app->value("main", R"(
      const run = [...window.demo.sessions.values()].pop(), buffer = run.term.buffer.active;
      for (let i = 0; i < buffer.length; i++)
        if (buffer.getLine(i).translateToString(true) === 'copy-me') {
          run.term.select(0, i, 'copy-me'.length);
          return run.term.getSelection();
        }
      return null;)"),
              "copy-me");
    app->keys("ctrl+shift+c");
    json clip;
    // The key press is handled by another process, so the clipboard is polled instead of read
    // once.
    EXPECT_TRUE(until([&] {
        clip = app->request({{"op", "clipboard"}});
        return clip["text"] == "copy-me";
    })) << clip.dump();
    EXPECT_EQ(app->value("main", "return window.demo.copied;"), "clipboard");

    // A reload: the page comes back attached to the same session, whose shell still runs.
    const std::string session =
        app->value("main", "return [...window.demo.sessions.keys()].pop();");
    // The shell replaces $$ with its own process id. A new shell started for the reloaded page
    // would print another number, so the same line afterwards identifies the same process.
    type(*app, "echo pid-$$");
    std::string pid_line;
    ASSERT_TRUE(until([&] {
        // Only lines below the typed command are looked at, and the prefix picks the answer from
        // among them, leaving out the prompt that follows.
        screen = app->value("main", screen_lines);
        for (const auto& l : lines_after(screen, "echo pid-"))
            if (l.starts_with("pid-"))
                pid_line = l;
        return !pid_line.empty();
    })) << screen.dump();
    // The mark is set on the window object, which a reload replaces. As long as it can be read,
    // the old page is still the one answering.
    app->eval("main", "window.beforeTheReload = true; location.reload();");
    // The order of the conditions matters: the old page is ruled out first, then window.demo must
    // exist before its promise can be awaited. Exactly one session is expected, the one that was
    // open before.
    ASSERT_TRUE(until([&] {
        return app->value("main",
                          "return !window.beforeTheReload && !!window.demo && "
                          "await window.demo.ready && window.demo.sessions.size === 1;") == true;
    })) << app->process().err();
    ASSERT_TRUE(until(prompted)) << screen.dump();
    EXPECT_EQ(app->value("main", "return [...window.demo.sessions.keys()].pop();"), session);
    // The notice shows the first eight characters of the session's key, so the expected text is
    // cut the same way.
    const std::string reattached =
        "[reattached to session " + session.substr(0, 8) + " after a reload";
    // An empty marker drops the first line, so a non-empty result means at least two lines: the
    // notice, read by index next, and something of the session below it.
    ASSERT_FALSE(lines_after(screen, "").empty());
    EXPECT_TRUE(screen["lines"][0].get<std::string>().starts_with(reattached)) << screen.dump();
    type(*app, "echo pid-$$");
    EXPECT_TRUE(until([&] {
        return has(lines_after(screen = app->value("main", screen_lines), "echo pid-"), pid_line);
    })) << pid_line
        << " " << screen.dump();

    // Its end shows without the finish message, which went to the page before the reload.
    type(*app, "exit");
    ASSERT_TRUE(until([&] {
        screen = app->value("main", screen_lines);
        return screen.is_object() && screen["closed"] == true;
    })) << screen.dump();
    EXPECT_EQ(screen["label"], "ended: exit code 0");
    EXPECT_EQ(app->value("main", "return sessionStorage.getItem('tarvex-demo-sessions');"), "[]");
}

// A file that does not exist gives an empty string and no error, which lets a polling loop call
// this before the file is written. Binary mode and the iterators keep NUL bytes, which the
// recorded arguments contain.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The newest session's finish, once it has come.
const char* newest_finish = R"(
  const run = [...window.demo.sessions.values()].pop();
  return run && run.finish ? {finish: run.finish, closed: run.closed,
    label: run.card.querySelector('.finish').textContent,
    updated: run.card.querySelector('.updated').textContent,
    body: JSON.parse(document.getElementById('body').value)} : null;)";

// "init" reads its file back; the demo shows it and makes it the next run's configuration,
// which "import" then hands to the CLI.
TEST(Demo, InitsConfigurationGoesIntoTheNextRun) {
    DemoServer demo;
    ASSERT_FALSE(demo.url.empty());
    TempDir home, cli;
    fs::copy_file(std::string(TARVEX_FIXTURES_DIR) + "/fake-tarvex", cli.path() / "tarvex");
    std::ofstream(cli.path() / "written") << R"({"project":"initialised"})";
    auto app = launch_demo(demo, home,
                           {{"PATH", cli.path().string() + ":/usr/bin:/bin"},
                            {"FAKE_WRITE", (cli.path() / "written").string()},
                            {"FAKE_RECORD", (cli.path() / "run").string()}});
    SayOnFailure say{*app};
    json finish;
    // The order is the point of the test: import is given no configuration here and has to find
    // the one init left in the page.
    for (const char* command : {"init", "import"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(app->value("main", std::string("document.querySelector('[data-command=") +
                                         command + "]').click(); return true;"),
                  true);
        // Just after the second click the newest finish may still be init's. Requiring run.argv to
        // begin with the current command keeps that one from passing for import's. Answers that
        // are null or carry an exception are tried again.
        ASSERT_TRUE(until([&] {
            finish = app->value("main", newest_finish);
            return finish.is_object() && !finish.contains("exception") &&
                   finish["finish"]["key"].get<std::string>().starts_with("finish:") &&
                   slurp(cli.path() / "run.argv").starts_with(command);
        })) << finish.dump();
        EXPECT_EQ(finish["finish"]["success"], true);
        EXPECT_EQ(finish["finish"]["data"]["updated"], R"({"project":"initialised"})");
        EXPECT_EQ(finish["label"], "finished: success");
        EXPECT_EQ(finish["updated"], "tarvex.jsonc after the run:\n{\"project\":\"initialised\"}");
        // Compared as parsed JSON, so the editor's spacing does not matter here, unlike the text
        // comparison of run.config after the loop.
        EXPECT_EQ(finish["body"]["config"], (json{{"project", "initialised"}}));
    }
    // The import got init's configuration and the editor's resource types.
    EXPECT_EQ(slurp(cli.path() / "run.config"), "{\n  \"project\": \"initialised\"\n}");
    std::string argv = slurp(cli.path() / "run.argv");
    // The arguments are recorded with a NUL after each, so the length is given explicitly; without
    // it the string would end at "import". The count is 7 for "import", 8 for "project", 17 for
    // "--updateExisting" and 3 for "-p", each with its NUL: 35.
    EXPECT_TRUE(argv.starts_with(std::string("import\0project\0--updateExisting\0-p\0", 35)))
        << argv;
}

// The update check with its events against a stand-in endpoint.
TEST(Demo, TheUpdateCheckShowsItsEvents) {
    DemoServer demo;
    ASSERT_FALSE(demo.url.empty());
    TempDir home, work;
    MinisignKey key = make_minisign_key(work.path(), "release");
    fs::create_directory(work.path() / "app");
    const fs::path target = work.path() / "app" / "tarvex-desktop";
    // The file to be replaced starts as a different program from the package, so the byte
    // comparison at the end can tell an installed update from an untouched target.
    fs::copy_file("/bin/true", target);
    const fs::path package = work.path() / "package";
    fs::copy_file("/bin/echo", package);
    // Updates come over https only: a certificate of the test's own, trusted through
    // SSL_CERT_FILE.
    const TestCertificate certificate = make_test_certificate(work.path().string(), "IP:127.0.0.1");
    CannedServer endpoint{certificate};
#if defined(__x86_64__)
    // The manifest is looked up by platform, so this name has to fit the machine the test is built
    // for. It is also part of the text passed to the signing call.
    const std::string platform = "linux-x86_64";
#else
    const std::string platform = "linux-aarch64";
#endif
    // Built after the endpoint, whose address goes into it. The version appears here and again in
    // the signed text, and the two have to be changed together.
    json manifest = {{"version", "0.6.0"},
                     {"platforms",
                      {{platform,
                        {{"url", endpoint.url("/pkg")},
                         {"signature", base64(minisign_sign(
                                           key, package, "tarvex-desktop 0.6.0 " + platform))}}}}}};
    endpoint.answer("/latest.json", {.body = manifest.dump()});
    endpoint.answer("/pkg", {.body = read_file(package), .pieces = 4});
    auto app = launch_demo(demo, home,
                           {{"TARVEX_TEST_UPDATER_ENDPOINT", endpoint.url("/latest.json")},
                            {"TARVEX_TEST_UPDATER_PUBKEY", key.pubkey_setting()},
                            {"TARVEX_TEST_UPDATER_TARGET", target.string()},
                            {"SSL_CERT_FILE", certificate.certificate_file}});
    SayOnFailure say{*app};
    // click() runs the page's handlers before it returns, and the loop relies on that: the text
    // must already be "checking…" at its first test, or the script would read the result too
    // early. It then looks every 20 ms until the text changes.
    const char* state = R"(document.getElementById('check-updates').click();
      while (document.getElementById('update-result').textContent === 'checking…')
        await new Promise(function (r) { setTimeout(r, 20); });
      return {result: document.getElementById('update-result').textContent,
              events: document.getElementById('update-events').textContent,
              percent: document.getElementById('update-progress').value};)";
    EXPECT_EQ(app->value("main", state),
              (json{{"result", "Installed: it runs from the next start."},
                    {"events", "available: 0.6.0\ndownloaded; verifying and installing"},
                    {"percent", 100}}));
    EXPECT_EQ(read_file(target), read_file(package));
}

TEST(Demo, TheInstallerShowsItsProgressToTheEnd) {
    // The README sends its readers here for the run the demo alone cannot show.
    EXPECT_NE(readme_text().find("`Demo.TheInstallerShowsItsProgressToTheEnd` in "
                                 "`tests/gui/demo_dashboard_test.cpp`"),
              std::string::npos);
    DemoServer demo;
    ASSERT_FALSE(demo.url.empty());
    TempDir home, work;
    const fs::path build = work.path() / "build", sudo_dir = work.path() / "sudo";
    const fs::path prefix = work.path() / "prefix";
    fs::create_directories(build / "tarvex" / "bin");
    fs::create_directories(sudo_dir);
    std::ofstream(build / "tarvex" / "bin" / "tarvex") << "#!/bin/sh\necho 'tarvex 2.0.0'\n";
    // A file made by ofstream is not executable. The mode has to be set before the archive is
    // made, since tar records it.
    fs::permissions(build / "tarvex" / "bin" / "tarvex", fs::perms(0755));
    // With -C the archive's entries begin at "tarvex/" and not at the temporary directory's full
    // path. The exit status is asserted because everything after this depends on the archive.
    ASSERT_EQ(std::system(("tar -czf '" + (build / "release.tar.gz").string() + "' -C '" +
                           build.string() + "' tarvex")
                              .c_str()),
              0);
    CannedServer releases;
    releases.answer(app::archive_url(""), {.body = slurp(build / "release.tar.gz"), .pieces = 8});
    // Must equal the password the script types into the page further down. The temporary stream
    // closes at the end of the statement, so the text is on disk before the application starts.
    std::ofstream(sudo_dir / "expected") << "demo password";
    // The privileged step waits while this file exists, for a picture of the bar mid-way.
    std::ofstream(sudo_dir / "hold") << "";

    // The CLI path lies under the install prefix, so the probe at the end looks at the very file
    // the installer puts there.
    auto app =
        launch_demo(demo, home,
                    {{"TARVEX_TEST_RELEASE_ORIGIN", releases.origin()},
                     {"TARVEX_TEST_SUDO", std::string(TARVEX_FIXTURES_DIR) + "/fake-sudo"},
                     {"TARVEX_TEST_SUDO_DIR", sudo_dir.string()},
                     {"TARVEX_TEST_INSTALL_PREFIX", prefix.string()},
                     {"TARVEX_TEST_INSTALL_TEMP_DIR", (work.path() / "tarvex-install").string()},
                     {"TARVEX_TEST_CLI_PATH", (prefix / "bin" / "tarvex").string()}});
    SayOnFailure say{*app};
    ASSERT_EQ(app->value("main", "document.getElementById('password').value = 'demo password';"
                                 "document.getElementById('install').click(); return true;"),
              true);
    // All four elements are read in one script, so the values belong to the same moment.
    const char* bar = R"(return {value: document.getElementById('install-progress').value,
      stage: document.getElementById('install-stage').textContent,
      output: document.getElementById('install-output').textContent,
      result: document.getElementById('install-result').textContent};)";
    json seen;
    // The bar rests at 82 only because the hold file keeps the privileged step waiting; otherwise
    // the value could pass between two polls and never be seen.
    ASSERT_TRUE(until([&] {
        seen = app->value("main", bar);
        return seen.is_object() && seen["value"] == 82;
    })) << seen.dump();
    EXPECT_EQ(seen["stage"], "82 % · Installing...");
    // The page's elements can hold the new value before it is painted, and screenshot() checks
    // only the header's pixel, so the bar gets a moment to be drawn.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(screenshot(*app, "demo-installer.png"));
    // Lets the privileged step go on. It comes after the picture, which needs the bar part-way,
    // and before the wait for "Installed.", which could not end while the file is there.
    fs::remove(sudo_dir / "hold");

    // Waits for the result text, the outcome itself, and checks the bar and the stage only after
    // it.
    ASSERT_TRUE(until([&] {
        seen = app->value("main", bar);
        return seen.is_object() && seen["result"] == "Installed.";
    })) << seen.dump();
    EXPECT_EQ(seen["value"], 100);
    EXPECT_EQ(seen["stage"], "100 % · Done!");
    const std::string output = seen["output"];
    EXPECT_NE(output.find("Verified: tarvex 2.0.0"), std::string::npos) << output;
    EXPECT_NE(output.find("🎉 Tarvex CLI installed successfully!\n(done)"), std::string::npos)
        << output;

    // The probes now see the installed tool.
    EXPECT_EQ(app->value("main", R"(document.getElementById('probe-version').click();
      while (!document.getElementById('probe-result').textContent)
        await new Promise(function (r) { setTimeout(r, 20); });
      return document.getElementById('probe-result').textContent;)"),
              "get_tarvex_version: \"tarvex 2.0.0\"");
}

} // namespace
} // namespace tarvex::test
