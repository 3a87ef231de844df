// get_tarvex_version and is_tarvex_installed against fixture programs at the probed path,
// called from the dashboard page; and a tool that never ends does not hold up the windows.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One row of the table: make sets up the probed path, installed and version are the two expected
// answers. They are separate because something can be present and still give no version.
struct Fixture {
    const char* name;
    // Writes what is at the path; nothing for "missing".
    std::function<void(const fs::path& at, const fs::path& dir)> make;
    bool installed;
    // Null means no version could be had. An empty string is a different answer: the tool ran well
    // but printed only white space.
    json version;
};

void script(const fs::path& at, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    // The unnamed stream is closed at the end of this statement, so the script is complete and no
    // longer open for writing before anything runs it.
    std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(at, perms);
}

// One launch serves every row, with the path fixed in its environment. Both commands must
// therefore look at the path afresh on each call: an answer remembered from "missing" would fail
// the later rows.
TEST(Probes, FixturesAtTheProbedPath) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir bin, home;
    const fs::path cli = bin.path() / "tarvex";
    auto app = launch_app(dashboard, home, {{"TARVEX_TEST_CLI_PATH", cli.string()}});
    ASSERT_TRUE(wait_for_main(*app));

    // In the invalid UTF-8 row, the bytes \377 and \340 each become one U+FFFD, and the cut-off
    // pair \342\202 becomes a single one before the x. The expected literal is split before "3"
    // because a hex escape would otherwise swallow that digit.
    const std::vector<Fixture> fixtures = {
        {"missing", [](auto&, auto&) {}, false, nullptr},
        {"dangling link", [](auto& at, auto& dir) { fs::create_symlink(dir / "nowhere", at); },
         false, nullptr},
        {"not executable",
         [](auto& at, auto&) {
             script(at, "echo 1.0.0", fs::perms::owner_read | fs::perms::owner_write);
         },
         true, nullptr},
        {"a directory", [](auto& at, auto&) { fs::create_directory(at); }, true, nullptr},
        {"version", [](auto& at, auto&) { script(at, "echo 1.2.3"); }, true, "1.2.3"},
        {"link to a tool",
         [](auto& at, auto& dir) {
             script(dir / "real", "echo 'tarvex 4.5.6'");
             fs::create_symlink(dir / "real", at);
         },
         true, "tarvex 4.5.6"},
        {"white space only", [](auto& at, auto&) { script(at, "printf ' \\n\\t \\n'"); }, true, ""},
        {"exit 1", [](auto& at, auto&) { script(at, "echo 1.2.3; exit 1"); }, true, nullptr},
        {"killed", [](auto& at, auto&) { script(at, "echo 1.2.3; kill -9 $$"); }, true, nullptr},
        {"invalid UTF-8",
         [](auto& at, auto&) { script(at, "printf 'v1.2\\377\\3403 \\342\\202x\\n'"); }, true,
         "v1.2\xef\xbf\xbd\xef\xbf\xbd"
         "3 \xef\xbf\xbdx"},
        {"Unicode white space",
         [](auto& at, auto&) { script(at, "printf '\\302\\240 3.0.0 \\343\\200\\200\\n'"); }, true,
         "3.0.0"},
        {"standard error ignored",
         [](auto& at, auto&) { script(at, "echo warning >&2; echo 2.0.0"); }, true, "2.0.0"},
        {"its arguments", [](auto& at, auto&) { script(at, "echo \"$# $@\""); }, true,
         "1 --version"},
        {"no input", [](auto& at, auto&) { script(at, "cat; echo read-nothing"); }, true,
         "read-nothing"},
    };
    for (const auto& f : fixtures) {
        // Clears the link target "real" as well as the tool itself. create_symlink would throw if
        // the previous row's entry were still there.
        fs::remove_all(bin.path());
        fs::create_directories(bin.path());
        f.make(cli, bin.path());
        EXPECT_EQ(app->value("main", page_call("is_tarvex_installed")),
                  json({{"value", f.installed}}))
            << f.name;
        EXPECT_EQ(app->value("main", page_call("get_tarvex_version")), json({{"value", f.version}}))
            << f.name;
    }
}

TEST(Probes, AToolThatNeverEndsDoesNotHoldUpTheWindows) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir bin, home;
    const fs::path cli = bin.path() / "tarvex";
    const fs::path pid_file = bin.path() / "pid";
    // With exec, sleep takes over the shell's process, so the pid written is that of the program
    // that keeps running, and killing it leaves no child behind.
    script(cli, "echo $$ > '" + pid_file.string() + "'; exec sleep 600");
    auto app = launch_app(dashboard, home, {{"TARVEX_TEST_CLI_PATH", cli.string()}});
    ASSERT_TRUE(wait_for_main(*app));

    // The script returns true without waiting for the promise, so the test goes on while the call
    // is open. Starting from 'pending' keeps "not answered yet" apart from the null that comes
    // later.
    EXPECT_EQ(app->value("main", R"(
      window.version = 'pending';
      window.__DESKTOP__.invoke('get_tarvex_version').then(function (v) { window.version = v; });
      return true;)"),
              true);
    // The shell creates the file before echo fills it. Without the size check an empty file could
    // be read, and stoi would throw.
    ASSERT_TRUE(until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    // The page, the windows and the other probe all go on.
    EXPECT_EQ(app->value("main", page_call("is_tarvex_installed")), json({{"value", true}}));
    EXPECT_TRUE(window_is(*app, "main", "visible", true));
    EXPECT_EQ(app->value("main", "return window.version;"), "pending");

    // Once the tool is gone the call is answered: ended by a signal, so no version.
    pid_t pid = std::stoi([&] {
        std::ifstream in(pid_file);
        std::string s;
        in >> s;
        return s;
    }());
    kill(pid, SIGKILL);
    EXPECT_TRUE(until([&] { return app->value("main", "return window.version;").is_null(); }));
}

} // namespace
} // namespace tarvex::test
