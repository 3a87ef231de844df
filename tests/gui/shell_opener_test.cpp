// reveal_item_in_dir where the capability admits file addresses (the program's own limits
// admit none): the item's folder reaches the handler, and paths outside the limit, missing
// items and other windows are refused. A recorder stands in for the desktop's handler.
#include "support/fake_xdg_open.hpp"
#include "support/gui_app.hpp"
#include "support/page_call.hpp"
#include "support/process.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ShellOpener, RevealItemInDirWithinAFileLimit) {
    StandIn server;
    server.page("/", "<title>opener</title>");
    TempDir home, files;
    // The log lies in home, outside the limit on files, while the recorder and the item share the
    // admitted folder.
    const fs::path recorder = files.path() / "open", log = home.path() / "opened";
    // Each run appends the argument count, a colon and the arguments, so a path split in two would
    // show as 2 instead of 1. The temporary stream closes at the end of the statement, which
    // matters because Linux refuses to execute a file still open for writing.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> '" << log.string() << "'\n";
    // A file made by ofstream has no execute bit, and without one the opener could not start it.
    fs::permissions(recorder, fs::perms::owner_all);
    const fs::path item = files.path() / "report.txt";
    std::ofstream(item) << "x";

    GuiApp app(TARVEX_SHELL_HOST, home.path(),
               {{"TARVEX_TEST_PAGE_URL", server.url("/")},
                {"TARVEX_TEST_OPENER", recorder.string()},
                {"TARVEX_TEST_OPENER_SCOPE", "file://" + files.path().string() + "/*"}});
    ASSERT_TRUE(app.started()) << app.process().err();
    // Pages load on their own time, so calls wait until both windows have the bridge object that
    // page calls need.
    for (const char* label : {"one", "two"})
        ASSERT_TRUE(until(
            [&] { return app.value(label, "return typeof window.__DESKTOP__;") == "object"; }));

    const std::string reveal = "plugin:opener|reveal_item_in_dir";
    auto call = [&](const char* label, const std::string& command, const json& args) {
        return app.value(label, page_call(command, args));
    };
    EXPECT_EQ(call("two", reveal, {{"path", item.string()}}), json({{"value", nullptr}}));
    // This folder exists, so the refusal can only come from the limit and not from the check for
    // missing items.
    const std::string outside = home.path().string();
    EXPECT_EQ(call("two", reveal, {{"path", outside}}),
              json({{"error", "Path not allowed by the opener's scope: " + outside}}));
    // This path matches the pattern, so it passes the limit and reaches the existence check.
    const std::string missing = (files.path() / "missing.txt").string();
    EXPECT_EQ(call("two", reveal, {{"path", missing}}),
              json({{"error", "Failed to reveal item: no such file or directory: " + missing}}));
    // Window two is granted the command itself, but its only pattern is a file address, so an
    // https address matches nothing.
    EXPECT_EQ(call("two", "plugin:opener|open_url", {{"url", "https://example.com/"}}),
              json({{"error", "Address not allowed by the opener's scope: https://example.com/"}}));
    // The same item succeeded from window two; window one fails because the opener capability does
    // not list it.
    EXPECT_EQ(call("one", reveal, {{"path", item.string()}}), refused(reveal));

    ASSERT_TRUE(until([&] { return fs::exists(log); }));
    std::ifstream in(log);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For an item /tmp/a/report.txt the log must be exactly "1:/tmp/a" and a newline: the folder
    // as a single argument, and no line from the refused calls.
    EXPECT_EQ(all, "1:" + files.path().string() + "\n");
}

} // namespace
} // namespace tarvex::test

namespace tarvex::test {
namespace {

// Gives an empty string when the file cannot be opened, so a caller may poll a log before its
// first line exists.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One running host serves both halves. The services join the bus only after the first pair of
// calls, so the handler has to be chosen at each call and not once at start.
TEST(ShellOpener, TheDesktopsHandlerOverTheSessionBusOrXdgOpen) {
    Process bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {});
    // Waiting for the newline ensures the whole address has arrived, not just the start of it.
    ASSERT_TRUE(
        bus.wait_for_out([](const std::string& out) { return out.find('\n') != std::string::npos; },
                         std::chrono::seconds(30)))
        << bus.err();
    const std::string address = bus.out().substr(0, bus.out().find('\n'));

    StandIn server;
    server.page("/", "<title>opener</title>");
    TempDir home, files;
    const fs::path item = files.path() / "report.txt";
    std::ofstream(item) << "x";
    FakeXdgOpen xdg;
    GuiApp app(TARVEX_SHELL_HOST, home.path(),
               {{"TARVEX_TEST_PAGE_URL", server.url("/")},
                {"DBUS_SESSION_BUS_ADDRESS", address},
                {"PATH", xdg.bin.path().string() + ":/usr/bin:/bin"},
                {"TARVEX_TEST_OPENER_SCOPE", "https://* file://" + files.path().string() + "/*"}});
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(
        until([&] { return app.value("two", "return typeof window.__DESKTOP__;") == "object"; }));
    auto call = [&](const std::string& command, const json& args) {
        return app.value("two", page_call(command, args));
    };
    const json ok = {{"value", nullptr}};

    // A bus without the portal or the file manager: xdg-open, with the item's folder.
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/one"}}), ok);
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", item.string()}}), ok);
    // Both fallback runs must be in the log before the services appear, since the final comparison
    // counts their lines.
    ASSERT_TRUE(until([&] {
        auto text = read_all(xdg.log);
        return text.find("example.com/one") != std::string::npos &&
               text.find(files.path().string()) != std::string::npos;
    }));

    // With both services on the bus, they take the calls and xdg-open is left alone.
    const fs::path calls = home.path() / "bus-calls";
    Process portal(TARVEX_PORTAL_STAND_IN, {calls.string()},
                   {{{"DBUS_SESSION_BUS_ADDRESS", address}}});
    ASSERT_TRUE(portal.wait_for_out([](const std::string& out) { return out == "ready\n"; },
                                    std::chrono::seconds(30)))
        << portal.err();
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/two"}}), ok);
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", item.string()}}), ok);
    // Read without polling, so each call must be recorded by the time it answers. ShowItems
    // receives the item's own address, where xdg-open was given the folder.
    EXPECT_EQ(read_all(calls),
              "OpenURI https://example.com/two\nShowItems file://" + item.string() + "\n");
    // Two xdg-open runs each started on their own; which writes its line first is theirs.
    std::multiset<std::string> used;
    std::istringstream log(read_all(xdg.log));
    for (std::string line; std::getline(log, line);)
        used.insert(line);
    // A multiset keeps duplicates, so a second run with the same argument would fail here, as
    // would any line from the calls the services took.
    EXPECT_EQ(used, (std::multiset<std::string>{"1:https://example.com/one",
                                                "1:" + files.path().string()}));
}

// PATH names only an empty folder, so the search for xdg-open finds nothing, and the session bus
// variables are overridden to keep the tester's own desktop out of the test.
TEST(ShellOpener, NoBusAndNoXdgOpenIsAClearFailure) {
    StandIn server;
    server.page("/", "<title>opener</title>");
    TempDir home, empty;
    GuiApp app(TARVEX_SHELL_HOST, home.path(),
               {{"TARVEX_TEST_PAGE_URL", server.url("/")},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"XDG_RUNTIME_DIR", ""},
                {"PATH", empty.path().string()},
                {"TARVEX_TEST_OPENER_SCOPE", "https://*"}});
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(
        until([&] { return app.value("two", "return typeof window.__DESKTOP__;") == "object"; }));
    // The pattern admits this address, so the error comes from the attempt to open it and not from
    // the limit.
    EXPECT_EQ(
        app.value("two", page_call("plugin:opener|open_url", {{"url", "https://example.com/"}})),
        json({{"error", "Failed to open address: neither the desktop portal nor xdg-open "
                        "is available; install the xdg-utils package for xdg-open"}}));
}

} // namespace
} // namespace tarvex::test
