// What the application keeps of what it delivers into a page: runs of tens of MB through
// the native WebSocket client, and events of the same volume, leave its resident memory
// within a few MB of where the first run left it, not growing with what went through.
#include "support/launch.hpp"
#include "support/terminal_run_page.hpp"

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int runs = 5;
constexpr std::size_t run_bytes = 20u << 20;
// A leak of what is delivered would add about a run's size per run, three runs' worth
// past the warm-up; ordinary allocator slack stays far below this.
constexpr long allowed_growth_mib = 40;

// From the end of the second run to the end of the last: the first run warms up the web
// process's and the allocator's pools, and where it leaves them varies by tens of MB.
long growth_past_warm_up(const std::vector<long>& rss) {
    return rss.back() - rss[1];
}

const std::string page = std::string("<title>Dashboard</title><script>") + terminal_run_script + R"(
window.events = {bytes: 0, count: 0};
window.__DESKTOP__.event.listen('bulk', e => { events.bytes += e.payload.length; events.count++; });

// One terminal run; resolves to the bytes it printed.
window.stream = async function (port, secret) {
  let bytes = 0;
  const finish = await window.terminal_run('ws://localhost:' + port, secret,
                                           d => bytes += d.byteLength);
  return {bytes, success: finish.success};
};
</script>)";

// Under AddressSanitizer freed memory waits in a quarantine of 256 MB before it is reused,
// so the runs' resident memory would climb until that is full; a small one lets the test see
// what the application keeps. Other builds ignore the variable.
std::string small_quarantine() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string(given && *given ? std::string(given) + ":" : "") + "quarantine_size_mb=16";
}

long rss_mib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    return -1;
}

struct Fixture {
    TempDir cli_dir;
    StandIn dashboard;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    Fixture() {
        // The CLI stand-in prints a file of text lines, as a long build log would come.
        const fs::path text = cli_dir.path() / "log.txt";
        {
            std::ofstream out(text);
            const std::string line(79, 'a');
            for (std::size_t n = 0; n < run_bytes; n += line.size() + 1)
                out << line << '\n';
        }
        const fs::path cli = cli_dir.path() / "tarvex";
        std::ofstream(cli) << "#!/bin/sh\nexec cat '" << text.string() << "'\n";
        fs::permissions(cli, fs::perms::owner_all);
        dashboard.page("/", page);
        const char* path = std::getenv("PATH");
        app = launch_app(dashboard, home,
                         {{"PATH", cli_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"ASAN_OPTIONS", small_quarantine()}});
    }
};

TEST(DeliveryMemory, RunsThroughTheWebSocketFacilityKeepNothing) {
    Fixture f;
    GuiApp& app = *f.app;
    ASSERT_TRUE(wait_for_main(app));
    ASSERT_TRUE(
        until([&] { return app.value("main", "return typeof window.stream;") == "function"; }));
    const std::string call = "try { return JSON.stringify(await window.stream(" +
                             app.hello()["port"].dump() + ", " + app.hello()["secret"].dump() +
                             ")); } catch (e) { return 'error ' + String(e && e.message); }";
    std::vector<long> rss;
    for (int run = 1; run <= runs; ++run) {
        json answer = app.request(
            {{"op", "eval"}, {"label", "main"}, {"script", call}, {"timeout_ms", 180000}}, 190s);
        ASSERT_TRUE(answer.value("ok", false)) << run << ": " << answer;
        json out = json::parse(answer["value"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(out.is_object()) << run << ": " << answer;
        // The terminal turns each line feed into CR LF.
        EXPECT_GE(out["bytes"].get<std::size_t>(), run_bytes) << run;
        EXPECT_EQ(out["success"], true) << run;
        rss.push_back(rss_mib(app.process().pid()));
    }
    const std::string figures = json(rss).dump();
    RecordProperty("rss_mib_after_each_run", figures);
    EXPECT_LT(growth_past_warm_up(rss), allowed_growth_mib)
        << "RSS after each run, MiB: " << figures;
}

TEST(DeliveryMemory, EventsOfTheSameVolumeKeepNothing) {
    Fixture f;
    GuiApp& app = *f.app;
    ASSERT_TRUE(wait_for_main(app));
    ASSERT_TRUE(until([&] { return app.value("main", "return window.events.count;") == 0; }));
    constexpr int per_run = 20;
    const std::size_t size = run_bytes / per_run;
    std::vector<long> rss;
    for (int run = 1; run <= runs; ++run) {
        app.request(
            {{"op", "emit_many"}, {"event", "bulk"}, {"count", per_run}, {"text_size", size}});
        ASSERT_TRUE(until([&] {
            return app.value("main", "return window.events.count;") == run * per_run;
        })) << run;
        rss.push_back(rss_mib(app.process().pid()));
    }
    EXPECT_EQ(app.value("main", "return window.events.bytes;"), runs * per_run * size);
    const std::string figures = json(rss).dump();
    RecordProperty("rss_mib_after_each_run", figures);
    EXPECT_LT(growth_past_warm_up(rss), allowed_growth_mib)
        << "RSS after each run, MiB: " << figures;
}

} // namespace
} // namespace tarvex::test
