// reveal_item_in_dir where the capability admits file addresses (the program's own limits
// admit none): the item's folder reaches the handler, and paths outside the limit, missing
// items and other windows are refused. A recorder stands in for the desktop's handler.
#include "support/gui_app.hpp"
#include "support/page_call.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ShellOpener, RevealItemInDirWithinAFileLimit) {
    StandIn server;
    server.page("/", "<title>opener</title>");
    TempDir home, files;
    const fs::path recorder = files.path() / "open", log = home.path() / "opened";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> '" << log.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    const fs::path item = files.path() / "report.txt";
    std::ofstream(item) << "x";

    GuiApp app(TARVEX_SHELL_HOST, home.path(),
               {{"TARVEX_TEST_PAGE_URL", server.url("/")},
                {"TARVEX_TEST_OPENER", recorder.string()},
                {"TARVEX_TEST_OPENER_SCOPE", "file://" + files.path().string() + "/*"}});
    ASSERT_TRUE(app.started()) << app.process().err();
    for (const char* label : {"one", "two"})
        ASSERT_TRUE(until(
            [&] { return app.value(label, "return typeof window.__DESKTOP__;") == "object"; }));

    const std::string reveal = "plugin:opener|reveal_item_in_dir";
    auto call = [&](const char* label, const std::string& command, const json& args) {
        return app.value(label, page_call(command, args));
    };
    EXPECT_EQ(call("two", reveal, {{"path", item.string()}}), json({{"value", nullptr}}));
    const std::string outside = home.path().string();
    EXPECT_EQ(call("two", reveal, {{"path", outside}}),
              json({{"error", "Path not allowed by the opener's scope: " + outside}}));
    const std::string missing = (files.path() / "missing.txt").string();
    EXPECT_EQ(call("two", reveal, {{"path", missing}}),
              json({{"error", "Failed to reveal item: no such file or directory: " + missing}}));
    EXPECT_EQ(call("two", "plugin:opener|open_url", {{"url", "https://example.com/"}}),
              json({{"error", "Address not allowed by the opener's scope: https://example.com/"}}));
    EXPECT_EQ(call("one", reveal, {{"path", item.string()}}), refused(reveal));

    ASSERT_TRUE(until([&] { return fs::exists(log); }));
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "1:" + files.path().string() + "\n");
}

} // namespace
} // namespace tarvex::test
