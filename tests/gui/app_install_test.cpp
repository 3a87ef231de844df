// install_tarvex called by the dashboard page through the bridge: the events reach the page's
// listeners in order, the call resolves, and the probes then see the installed tool; a wrong
// password rejects the call. The release server, sudo and the prefix are local stand-ins.
#include "support/canned_server.hpp"
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include "app/installer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one launched application through a successful install and then a refused one, with the same
// sudo directory and prefix. The page script appends events to window.got as they arrive, and the
// test reads that list back to compare order and content. The listeners must be registered before
// the command is called, or its first events would be missing from the list. The sudo directory is
// shared with the fake sudo: the test writes the expected password there and reads back the one
// received.
const char* dashboard_page = R"(<title>Dashboard</title><script>
window.got = [];
window.ready = Promise.all(['install://progress', 'install://output', 'install://done'].map(
  function (name) {
    return window.__DESKTOP__.event.listen(name, function (e) {
      window.got.push({event: e.event, payload: e.payload});
    });
  }));
</script>)";

// Reads the file's raw bytes. A file that can't be opened gives an empty string, so a missing file
// shows up as a failed comparison and not as an exception.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A release archive made by tar: tarvex/bin/tarvex printing its version.
std::string release_archive(const fs::path& work) {
    fs::create_directories(work / "tarvex" / "bin");
    // The temporary stream is destroyed at the end of the statement, so the script is on disk
    // before tar reads it.
    std::ofstream(work / "tarvex" / "bin" / "tarvex") << "#!/bin/sh\necho 'tarvex 2.0.0'\n";
    // This is mode 0755. tar records it, so the extracted script can be run and asked for its
    // version.
    fs::permissions(work / "tarvex" / "bin" / "tarvex",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    // With -C the member paths begin at tarvex/ and not at the temporary directory. The archive
    // itself lies beside that directory, so it is not packed into itself.
    std::string command =
        "tar -czf '" + (work / "release.tar.gz").string() + "' -C '" + work.string() + "' tarvex";
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return slurp(work / "release.tar.gz");
}

// Has the shape the page pushes into window.got, so whole lists can be compared at once.
json progress(int percent, const std::string& stage) {
    return {{"event", "install://progress"}, {"payload", {{"percent", percent}, {"stage", stage}}}};
}
json output(const std::string& line) {
    return {{"event", "install://output"}, {"payload", {{"line", line}}}};
}

TEST(Install, TheDashboardInstallsTheToolThroughTheBridge) {
    StandIn dashboard;
    dashboard.page("/", dashboard_page);
    CannedServer releases;
    TempDir home, work;
    const fs::path prefix = work.path() / "prefix", sudo_dir = work.path() / "sudo";
    const fs::path temp = work.path() / "tarvex-install";
    fs::create_directories(sudo_dir);
    // The $$, the space and the quotes would be altered by an unquoted trip through a shell, and
    // the comparison with "received" below would then fail.
    std::ofstream(sudo_dir / "expected") << "pa$$ 'word'";
    releases.answer(app::archive_url(""),
                    CannedServer::Answer{.body = release_archive(work.path() / "build")});

    auto app = launch_app(dashboard, home,
                          {{"TARVEX_TEST_RELEASE_ORIGIN", releases.origin()},
                           {"TARVEX_TEST_SUDO", std::string(TARVEX_FIXTURES_DIR) + "/fake-sudo"},
                           {"TARVEX_TEST_SUDO_DIR", sudo_dir.string()},
                           {"TARVEX_TEST_INSTALL_PREFIX", prefix.string()},
                           {"TARVEX_TEST_INSTALL_TEMP_DIR", temp.string()},
                           {"TARVEX_TEST_CLI_PATH", (prefix / "bin" / "tarvex").string()}});
    ASSERT_TRUE(wait_for_main(*app));
    EXPECT_EQ(app->value("main", "await window.ready; return true;"), true);

    EXPECT_EQ(app->value("main", page_call("install_tarvex", {{"password", "pa$$ 'word'"}})),
              json({{"value", nullptr}}));
    // The call may resolve before its last events have reached the page, so the list is polled
    // until "done" is at its end.
    ASSERT_TRUE(until([&] {
        auto got = app->value("main", "return window.got;");
        return !got.empty() && got.back()["event"] == "install://done";
    }));
    json got = app->value("main", "return window.got;");
    // Download progress is left out because its steps are not fixed here; the expected percentages
    // therefore jump from 3 to 72. Output and done events carry no stage, fall back to "" and are
    // kept.
    json steps = json::array();
    for (auto& e : got)
        if (e["payload"].value("stage", "") != "Downloading...")
            steps.push_back(e);
    const std::string lib = (prefix / "lib" / "tarvex").string();
    const json expected = {progress(2, "Detecting platform..."),
                           output("Platform detected: linux/" + std::string(app::platform_arch)),
                           progress(3, "Preparing..."),
                           output("Downloading from " + app::archive_url(releases.origin())),
                           output("Download complete"),
                           progress(72, "Extracting..."),
                           output("Extracting tarball..."),
                           output("Extraction complete"),
                           progress(82, "Installing..."),
                           output("Installing to " + lib + "..."),
                           progress(94, "Installing..."),
                           output("Symlink created at " + (prefix / "bin" / "tarvex").string()),
                           progress(97, "Verifying..."),
                           output("Verified: tarvex 2.0.0"),
                           progress(99, "Cleaning up..."),
                           progress(100, "Done!"),
                           output("🎉 Tarvex CLI installed successfully!"),
                           {{"event", "install://done"}, {"payload", {{"success", true}}}}};
    EXPECT_EQ(steps, expected);
    // The whole file is compared, so even an added newline would fail.
    EXPECT_EQ(slurp(sudo_dir / "received"), "pa$$ 'word'");
    EXPECT_EQ(app->value("main", page_call("is_tarvex_installed")), json({{"value", true}}));
    EXPECT_EQ(app->value("main", page_call("get_tarvex_version")),
              json({{"value", "tarvex 2.0.0"}}));

    // Another password: refused, and nothing past the privileged step reaches the page.
    EXPECT_EQ(app->value("main", "window.got = []; return true;"), true);
    EXPECT_EQ(app->value("main", page_call("install_tarvex", {{"password", "wrong"}})),
              json({{"error", "Incorrect password. Please try again."}}));
    got = app->value("main", "return window.got;");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), output("sudo: 1 incorrect password attempt"));
    // Output lines have no percent and count as 0. The first "Installing..." step is 82 and the
    // next is 94, so a higher value would mean the install went on after the refusal.
    for (auto& e : got)
        EXPECT_LE(e["payload"].value("percent", 0), 82) << e.dump();
}

} // namespace
} // namespace tarvex::test
