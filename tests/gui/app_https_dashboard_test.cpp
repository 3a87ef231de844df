// The dashboard as users meet it: an https page, trusted as a real site's certificate is,
// that reaches the local command server only through the native http and websocket
// facilities with the values the page script gave it. A terminal run of a few MB reaches
// its JavaScript whole and in order, in messages of at most 4096 bytes, and finishes.
#include "support/canned_server.hpp"
#include "support/launch.hpp"
#include "support/terminal_run_page.hpp"
#include "support/trusted_launch.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t run_bytes = 6u << 20;

// FNV-1a over every byte, so a byte lost, doubled or out of place changes it.
const std::string page = std::string("<title>Dashboard</title><script>") + terminal_run_script + R"(
window.stream = async function () {
  let bytes = 0, largest = 0, hash = 0x811c9dc5;
  const finish = await window.terminal_run(window.__TARVEX_WS_URL__,
                                           window.__TARVEX_WS_SECRET__, d => {
    for (let i = 0; i < d.length; i++) hash = Math.imul(hash ^ d[i], 0x01000193);
    bytes += d.length;
    largest = Math.max(largest, d.length);
  });
  return {origin: location.origin, bytes, largest, hash: hash >>> 0, success: finish.success};
};
</script>)";

std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t hash = 0x811c9dc5;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x01000193;
    return hash;
}

TEST(HttpsDashboard, ATerminalRunReachesItsScriptWholeAndInOrder) {
    if (!can_trust_in_namespace())
        GTEST_SKIP() << "needs a mount namespace and " << system_ca_bundle;
    TempDir scratch;
    // Numbered lines, so that order shows in the hash.
    std::string text, through_terminal;
    for (int n = 0; text.size() < run_bytes; ++n) {
        const std::string line = std::to_string(n) + std::string(60, 'a' + n % 26);
        text += line + "\n";
        // The terminal turns each line feed into CR LF.
        through_terminal += line + "\r\n";
    }
    std::ofstream(scratch.path() / "log.txt") << text;
    const fs::path cli = scratch.path() / "tarvex";
    std::ofstream(cli) << "#!/bin/sh\nexec cat '" << (scratch.path() / "log.txt").string() << "'\n";
    fs::permissions(cli, fs::perms::owner_all);

    auto tls = make_test_certificate(scratch.path().string(), "IP:127.0.0.1");
    CannedServer dashboard(tls);
    dashboard.answer("/", {.body = page, .headers = {{"Content-Type", "text/html"}}});
    TempDir home;
    auto app = launch_trusting(tls, scratch, dashboard.url("/"), home,
                               {{"PATH", scratch.path().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(app->started()) << app->process().err();
    ASSERT_TRUE(wait_for_main(*app)) << app->windows().dump();
    ASSERT_TRUE(until([&] {
        return app->value("main", "return typeof window.stream;") == "function";
    })) << app->windows().dump();

    json answer =
        app->request({{"op", "eval"},
                      {"label", "main"},
                      {"script", "try { return JSON.stringify(await window.stream()); }"
                                 " catch (e) { return 'error ' + String(e && e.message); }"},
                      {"timeout_ms", 180000}},
                     190s);
    ASSERT_TRUE(answer.value("ok", false)) << answer;
    json out = json::parse(answer["value"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(out.is_object()) << answer;
    EXPECT_EQ(out["origin"], dashboard.origin());
    EXPECT_EQ(out["bytes"], through_terminal.size());
    EXPECT_EQ(out["hash"], fnv1a(through_terminal));
    EXPECT_LE(out["largest"].get<std::size_t>(), 4096u);
    EXPECT_EQ(out["success"], true);
}

} // namespace
} // namespace tarvex::test
