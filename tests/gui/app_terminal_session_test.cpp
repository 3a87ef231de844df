// A whole terminal session driven by the dashboard page through the native WebSocket and
// HTTP clients against the application's own local command server: the main socket with
// the secret as its only sub-protocol, a session, its socket, the start, output both ways,
// the end line and close, and the finish message on the main socket.
#include "support/http_client.hpp"
#include "support/launch.hpp"
#include "support/ws_client.hpp"

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The four promises are made before any socket opens, so a message that arrives before its await
// is not lost. Binary chunks are gathered and decoded again as a whole, because "ready" or a
// multi-byte character may be split between two of them. The page sends its input only after
// "ready" has been seen, and waits for both the close and the finish message, which come on
// different sockets.
const char* page = R"(<title>Dashboard</title><script>
window.run_session = async function (port, secret) {
  const D = window.__DESKTOP__;
  const base = 'http://localhost:' + port;
  const out = {main: [], texts: [], chunks: 0};
  const bytes = [];
  let decoded = '';
  let opened, finished, closed, ready;
  const openedP = new Promise(r => opened = r);
  const finishedP = new Promise(r => finished = r);
  const closedP = new Promise(r => closed = r);
  const readyP = new Promise(r => ready = r);
  await D.websocket.connect('ws://localhost:' + port + '/ws', {protocols: [secret]}, m => {
    out.main.push(m.type === 'Text' ? JSON.parse(m.data) : m);
    if (m.type !== 'Text') return;
    const msg = JSON.parse(m.data);
    if (msg.key === 'opened') opened(msg.data.clientId);
    if (String(msg.key).startsWith('finish:')) finished(msg);
  });
  const clientId = await openedP;
  window.step = 1;
  const headers = {authorization: secret, 'content-type': 'application/json'};
  const created = await D.http.fetch(base + '/session',
      {method: 'POST', headers, body: JSON.stringify({clientId})});
  out.sessionStatus = created.status;
  const {sessionId} = await created.json();
  window.step = 2;
  out.sessionId = sessionId;
  const session = await D.websocket.connect('ws://localhost:' + port + '/ws/session/' + sessionId,
      {protocols: [secret]}, m => {
    if (m.type === 'Binary') {
      if (!(m.data instanceof Uint8Array)) out.notBytes = true;
      out.chunks++;
      bytes.push(...m.data);
      decoded = new TextDecoder().decode(new Uint8Array(bytes));
      if (decoded.includes('ready')) ready();
    } else if (m.type === 'Text') {
      out.texts.push(m.data);
    } else if (m.type === 'Close') {
      out.close = m.data;
      closed();
    }
  });
  const started = await D.http.fetch(base + '/test/' + sessionId + '/start',
      {method: 'POST', headers, body: JSON.stringify({config: {a: 1}})});
  out.startStatus = started.status;
  window.step = 3;
  await readyP;
  window.step = 4;
  await session.send('go\r');
  await closedP;
  window.step = 5;
  out.finish = await finishedP;
  out.output = new TextDecoder().decode(new Uint8Array(bytes));
  return out;
};
</script>)";

TEST(TerminalSession, ThePageRunsACommandThroughTheNativeClients) {
    TempDir cli_dir;
    fs::path cli = cli_dir.path() / "tarvex";
    std::ofstream(cli) << "#!/bin/sh\necho ready\nread line\necho \"got:$line\"\n"
                          "echo \"args:$*\"\nexit 3\n";
    // A file made by ofstream has no execute permission, and a search along PATH would pass it
    // over.
    fs::permissions(cli, fs::perms::owner_all);

    StandIn dashboard;
    dashboard.page("/", page);
    TempDir home;
    // The server finds the CLI along PATH.
    const char* path = std::getenv("PATH");
    // The script's directory comes first, so it wins over a tarvex installed on the machine. The
    // old PATH stays behind it for whatever else is looked up by name.
    auto app =
        launch_app(dashboard, home,
                   {{"PATH", cli_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(wait_for_main(*app));
    ASSERT_TRUE(until(
        [&] { return app->value("main", "return typeof window.run_session;") == "function"; }));
    const auto port = app->hello()["port"].get<int>();
    const auto secret = app->hello()["secret"].get<std::string>();

    // Dumping the secret as JSON gives a quoted and escaped string that is also a valid JavaScript
    // literal.
    auto out = app->value("main", "return await window.run_session(" + std::to_string(port) + ", " +
                                      json(secret).dump() + ");");
    ASSERT_TRUE(out.is_object()) << out;
    ASSERT_FALSE(out.contains("exception")) << out << app->process().err();
    EXPECT_EQ(out["sessionStatus"], 200);
    EXPECT_EQ(out["startStatus"], 204);
    // The page sets this key only when a binary message came as something other than a Uint8Array,
    // so its absence is the pass.
    EXPECT_FALSE(out.contains("notBytes"));
    EXPECT_GE(out["chunks"].get<int>(), 1);
    const std::string output = out["output"];
    // The output is searched, not compared whole, because a terminal may also echo the typed line
    // and change line ends.
    EXPECT_NE(output.find("ready"), std::string::npos) << output;
    EXPECT_NE(output.find("got:go"), std::string::npos) << output;
    EXPECT_NE(output.find("args:test"), std::string::npos) << output;
    // The end line comes as text, then the close; a failed run ends with code 1.
    EXPECT_EQ(out["texts"], json::array({"\x1b[34mSession ended exit code 1\x1b[0m"}));
    EXPECT_TRUE(out.contains("close")) << out;
    EXPECT_EQ(out["main"][0]["key"], "opened");
    // The key carries the session's id, which ties the finish message to the session made above.
    EXPECT_EQ(out["finish"]["key"], "finish:" + out["sessionId"].get<std::string>());
    EXPECT_EQ(out["finish"]["success"], false) << out["finish"];
}

// The page's own exit and the closing of the last window end the program as "terminate" and
// the signals do: a running command's configuration goes with it, the command gets its
// hang-up, and the exit status is that way's own.
TEST(TerminalSession, ThePagesExitAndTheLastWindowTakeARunningCommandsConfigurationAlong) {
    struct Case {
        const char* name;
        // Also picks the way out below: a non-zero value is passed to the page's exit, and 0
        // closes the window.
        int status;
    };
    const Case cases[] = {{"the page's exit", 5}, {"the last window closing", 0}};
    for (const auto& c : cases) {
        TempDir work;
        fs::create_directories(work.path() / "bin");
        fs::create_directories(work.path() / "tmp");
        // The trap is set before "started" is written, so once the mark file exists a hang-up will
        // be caught. Bash runs a trap only after the current foreground command ends, and the
        // short sleeps keep that wait to about 0.1 seconds.
        std::ofstream(work.path() / "bin" / "tarvex")
            << "#!/bin/bash\ntrap 'echo hup > \"$MARK\"; exit 0' HUP\n"
               "echo started > \"$MARK\"\nwhile :; do sleep 0.1; done\n";
        fs::permissions(work.path() / "bin" / "tarvex", fs::perms::owner_all);
        const fs::path mark = work.path() / "mark";
        const fs::path tmp = work.path() / "tmp";

        StandIn dashboard;
        dashboard.page("/", "<title>Dashboard</title>");
        TempDir home;
        const char* path = std::getenv("PATH");
        // A TMPDIR of its own means run_dirs counts only what this launch makes. MARK reaches the
        // script through the application's environment.
        auto app = launch_app(
            dashboard, home,
            {{"PATH", (work.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"TMPDIR", tmp.string()},
             {"MARK", mark.string()}});
        ASSERT_TRUE(wait_for_main(*app)) << c.name;
        const auto port = static_cast<std::uint16_t>(app->hello()["port"].get<int>());
        const auto secret = app->hello()["secret"].get<std::string>();

        auto main = WsClient::connect(port, "/ws", {secret});
        ASSERT_TRUE(main) << c.name;
        // The first message on the main socket brings the client id, without which no session can
        // be asked for.
        auto opened = main->next();
        ASSERT_TRUE(opened) << c.name;
        const std::string id = json::parse(opened->data)["data"]["clientId"];
        const Headers headers = {{"authorization", secret}, {"content-type", "application/json"}};
        auto created =
            http_request(port, "POST", "/session", headers, json{{"clientId", id}}.dump());
        ASSERT_EQ(created.status, 200u) << c.name;
        const std::string session = json::parse(created.body)["sessionId"];
        // No socket is opened for this session. The command is started by the request alone and is
        // still running when the program is told to end.
        ASSERT_EQ(http_request(port, "POST", "/init/" + session + "/start", headers,
                               R"({"includeSensitive":true})")
                      .status,
                  204u)
            << c.name;
        ASSERT_TRUE(until([&] { return fs::exists(mark); })) << c.name;
        auto run_dirs = [&] {
            std::size_t n = 0;
            for (const auto& e : fs::directory_iterator(tmp))
                n += e.path().filename().string().starts_with("tarvex-");
            return n;
        };
        // Exactly one directory must be there now, otherwise the count of zero after the exit
        // would prove nothing.
        ASSERT_EQ(run_dirs(), 1u) << c.name;

        // The timer lets eval return before the exit begins. Called directly, the exit could end
        // the program before it had answered the test.
        if (c.status)
            app->eval("main", "setTimeout(function () { window.__DESKTOP__.process.exit(" +
                                  std::to_string(c.status) + "); }, 0);");
        else
            app->request({{"op", "user_close"}, {"label", "main"}});
        auto status = app->process().wait(30s);
        ASSERT_TRUE(status) << c.name << ": still running";
        EXPECT_EQ(*status, c.status) << c.name;
        // Checked once, without polling: the directory must already be gone when the process has
        // ended.
        EXPECT_EQ(run_dirs(), 0u) << c.name;
        // Polled, because the command is a process of its own and may write its mark after the
        // application has ended. Until then the file holds "started", or nothing while it is being
        // rewritten.
        EXPECT_TRUE(until([&] {
            std::ifstream in(mark);
            std::string text;
            std::getline(in, text);
            return text == "hup";
        })) << c.name
            << ": the command got no hang-up";
    }
}

} // namespace
} // namespace tarvex::test
