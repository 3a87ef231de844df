// Arguments that name a file or a path, from the dashboard page: a NUL inside one is refused
// by every command that reads one (it would cut the name where the system reads it), and
// every path command takes an argument at the bridge's call-size limit within a bound.
#include "shell/bridge.hpp"
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace tarvex::test {
namespace {

using nlohmann::json;

TEST(PathArguments, ANulIsRefusedByEveryCommandThatReadsAPath) {
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    // A real image, so that only the NUL can be why from_path refuses.
    const std::string image = (home.path() / "tiny.png").string();
    {
        const unsigned char png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
            0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
            0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
            0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
            0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(png), sizeof png);
    }
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app));
    // The commands read the same arguments well without the NUL.
    ASSERT_EQ(app->value("main", page_call("plugin:image|from_path", {{"path", image}}))
                  .contains("value"),
              true);
    ASSERT_EQ(app->value("main", page_call("plugin:path|basename", {{"path", image}})),
              json({{"value", "tiny.png"}}));

    const std::string nul(1, '\0');
    struct Case {
        std::string command;
        json args;
        const char* argument;
    };
    const std::vector<Case> cases = {
        {"plugin:path|basename", {{"path", "/a/b" + nul + ".txt"}}, "path"},
        {"plugin:path|basename", {{"path", nul}, {"ext", ".txt"}}, "path"},
        {"plugin:path|dirname", {{"path", "/a" + nul + "/b"}}, "path"},
        {"plugin:path|extname", {{"path", "x" + nul + ".gz"}}, "path"},
        {"plugin:path|is_absolute", {{"path", "/" + nul}}, "path"},
        {"plugin:path|normalize", {{"path", "a/" + nul + "/.."}}, "path"},
        {"plugin:path|join", {{"paths", {"a", "b" + nul + "c"}}}, "paths"},
        {"plugin:path|join", {{"paths", {nul}}}, "paths"},
        {"plugin:path|resolve", {{"paths", {"/x" + nul, "y"}}}, "paths"},
        {"plugin:path|resolve_directory",
         {{"directory", "home"}, {"path", "a" + nul + "b"}},
         "path"},
        {"plugin:image|from_path", {{"path", image + nul + ".png"}}, "path"},
        {"plugin:image|from_path", {{"path", "/etc/passwd" + nul + ".png"}}, "path"},
        {"plugin:opener|reveal_item_in_dir", {{"path", image + nul}}, "path"},
        // The tray's own case below, on an icon of its own.
    };
    for (const auto& c : cases)
        EXPECT_EQ(app->value("main", page_call(c.command, c.args)),
                  json({{"error", "Invalid argument " + std::string(c.argument) + " for command " +
                                      c.command + ": it contains a NUL character"}}))
            << c.command << " " << c.args;

    EXPECT_EQ(app->value("main", R"(
      const D = window.__DESKTOP__;
      const tray = await D.tray.new({ id: 'paths' });
      const answers = [];
      for (const path of ['/tmp\u0000/x', '/tmp/x', null]) {
        try { answers.push(await D.invoke('plugin:tray|set_temp_dir_path',
                                          { rid: tray.rid, path })); }
        catch (e) { answers.push(String(e && e.message)); }
      }
      return answers;)"),
              json({"Invalid argument path for command plugin:tray|set_temp_dir_path: it "
                    "contains a NUL character",
                    nullptr, nullptr}));
}

// Each command with an argument that makes the whole call exactly the bridge's limit: a
// path of "../" (extra slashes pad it), or as many ".." parts as fit.
const char* at_the_limit = R"(
  const D = window.__DESKTOP__;
  const limit = LIMIT;
  const size = (cmd, args) => JSON.stringify({ cmd, args }).length;
  // A path of "../" that brings the call to the limit; k is how many.
  const path_filling = (cmd, args) => {
    const room = limit - size(cmd, Object.assign({}, args, { path: '' }));
    const k = Math.floor(room / 3);
    return { k, path: '../'.repeat(k) + '/'.repeat(room - 3 * k) };
  };
  const parts_filling = (cmd) => {
    const room = limit - size(cmd, { paths: [] });
    const n = Math.floor((room + 1) / 5);
    const paths = new Array(n).fill('..');
    const r = room - (5 * n - 1);
    paths[n - 1] += '/'.repeat(r);
    return { n, r, paths };
  };
  const one = ['basename', 'dirname', 'extname', 'is_absolute', 'normalize'];
  const results = {};
  const run = async (name, args, expected) => {
    const cmd = 'plugin:path|' + name;
    if (size(cmd, args) !== limit) throw new Error(name + ': ' + size(cmd, args));
    const start = performance.now();
    let got;
    try { got = await D.invoke(cmd, args); } catch (e) { got = 'error ' + e.message; }
    const ms = performance.now() - start;
    results[name] = { ms, same: got === expected,
                      got: typeof got === 'string' && got.length > 40 ? got.length : got };
  };
  for (const name of one) {
    const { k, path } = path_filling('plugin:path|' + name, {});
    const expected = {
      basename: '..', dirname: '../'.repeat(k - 2) + '..', extname: '', is_absolute: false,
      normalize: '../'.repeat(k) }[name];
    await run(name, { path }, expected);
  }
  {
    const { n, r, paths } = parts_filling('plugin:path|join');
    await run('join', { paths }, '../'.repeat(n - 1) + (r ? '../' : '..'));
  }
  {
    const { paths } = parts_filling('plugin:path|resolve');
    await run('resolve', { paths }, '/');
  }
  {
    const { path } = path_filling('plugin:path|resolve_directory', { directory: 'home' });
    await run('resolve_directory', { directory: 'home', path }, '/');
  }
  return JSON.stringify(results);)";

TEST(PathArguments, EveryPathCommandAtTheCallSizeLimitAnswersInTime) {
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app));
    std::string script = at_the_limit;
    script.replace(script.find("LIMIT"), 5, std::to_string(shell::call_limit));
    // A linear command takes well under a second here; the bound leaves room for a loaded
    // machine and the sanitizer build, and none for work that grows with the square.
    constexpr double bound_ms = 20000;
    json answer = app->request(
        {{"op", "eval"}, {"label", "main"}, {"script", script}, {"timeout_ms", 8 * bound_ms}},
        std::chrono::milliseconds(static_cast<int>(9 * bound_ms)));
    ASSERT_TRUE(answer.value("ok", false)) << answer;
    json results = json::parse(answer["value"].get<std::string>());
    ASSERT_EQ(results.size(), 8u) << results;
    for (const auto& [name, result] : results.items()) {
        EXPECT_TRUE(result["same"].get<bool>()) << name << " " << result;
        EXPECT_LT(result["ms"].get<double>(), bound_ms) << name;
    }
    std::cout << "at the call-size limit: " << results.dump() << "\n";
}

} // namespace
} // namespace tarvex::test
