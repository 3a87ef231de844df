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

// One command with an argument that makes the whole call exactly the bridge's limit: a path
// of "../" (extra slashes pad it), or as many ".." parts as fit. Answers {ms, same, got}.
const char* at_the_limit = R"(
  const D = window.__DESKTOP__;
  const limit = LIMIT, name = NAME, cmd = 'plugin:path|' + name;
  const size = (args) => JSON.stringify({ cmd, args }).length;
  // A path of k times "../" that brings the call to the limit.
  const path_filling = (args) => {
    const room = limit - size(Object.assign({}, args, { path: '' }));
    const k = Math.floor(room / 3);
    return { k, path: '../'.repeat(k) + '/'.repeat(room - 3 * k) };
  };
  const parts_filling = () => {
    const room = limit - size({ paths: [] });
    const n = Math.floor((room + 1) / 5);
    const paths = new Array(n).fill('..');
    const r = room - (5 * n - 1);
    paths[n - 1] += '/'.repeat(r);
    return { n, r, paths };
  };
  let args, expected;
  if (name === 'join') {
    const { n, r, paths } = parts_filling();
    args = { paths };
    expected = '../'.repeat(n - 1) + (r ? '../' : '..');
  } else if (name === 'resolve') {
    args = { paths: parts_filling().paths };
    expected = '/';
  } else if (name === 'resolve_directory') {
    args = { directory: 'home', path: path_filling({ directory: 'home' }).path };
    expected = '/';
  } else {
    const { k, path } = path_filling({});
    args = { path };
    expected = { basename: '..', dirname: '../'.repeat(k - 2) + '..', extname: '',
                 is_absolute: false, normalize: '../'.repeat(k) }[name];
  }
  if (size(args) !== limit) throw new Error('call of ' + size(args) + ' characters');
  const start = performance.now();
  let got;
  try { got = await D.invoke(cmd, args); } catch (e) { got = 'error ' + e.message; }
  const ms = performance.now() - start;
  return JSON.stringify({ ms, same: got === expected,
                          got: typeof got === 'string' && got.length > 40 ? got.length : got });)";

class AtTheCallSizeLimit : public testing::TestWithParam<const char*> {};

TEST_P(AtTheCallSizeLimit, APathCommandAnswersInTime) {
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app));
    std::string script = at_the_limit;
    script.replace(script.find("LIMIT"), 5, std::to_string(shell::call_limit));
    script.replace(script.find("NAME"), 4, json(GetParam()).dump());
    // Most of a call's time is the bridge carrying 32 MiB each way (seconds in the release
    // build, tens of seconds in the sanitizer build); work that grows with the square of the
    // input takes hours.
    constexpr int bound_ms = 90000;
    json answer = app->request(
        {{"op", "eval"}, {"label", "main"}, {"script", script}, {"timeout_ms", 2 * bound_ms}},
        std::chrono::milliseconds(2 * bound_ms + 10000));
    ASSERT_TRUE(answer.value("ok", false)) << answer;
    json result = json::parse(answer["value"].get<std::string>());
    EXPECT_TRUE(result["same"].get<bool>()) << result;
    EXPECT_LT(result["ms"].get<double>(), bound_ms) << result;
    std::cout << GetParam() << " at the call-size limit: " << result.dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(PathArguments, AtTheCallSizeLimit,
                         testing::Values("basename", "dirname", "extname", "is_absolute",
                                         "normalize", "join", "resolve", "resolve_directory"));

} // namespace
} // namespace tarvex::test
