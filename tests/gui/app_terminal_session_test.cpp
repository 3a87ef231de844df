// A whole terminal session driven by the dashboard page through the native WebSocket and
// HTTP clients against the application's own local command server: the main socket with
// the secret as its only sub-protocol, a session, its socket, the start, output both ways,
// the end line and close, and the finish message on the main socket.
#include "support/launch.hpp"

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
    fs::permissions(cli, fs::perms::owner_all);

    StandIn dashboard;
    dashboard.page("/", page);
    TempDir home;
    // The server finds the CLI along PATH.
    const char* path = std::getenv("PATH");
    auto app =
        launch_app(dashboard, home,
                   {{"PATH", cli_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(wait_for_main(*app));
    ASSERT_TRUE(until(
        [&] { return app->value("main", "return typeof window.run_session;") == "function"; }));
    const auto port = app->hello()["port"].get<int>();
    const auto secret = app->hello()["secret"].get<std::string>();

    auto out = app->value("main", "return await window.run_session(" + std::to_string(port) + ", " +
                                      json(secret).dump() + ");");
    ASSERT_TRUE(out.is_object()) << out;
    ASSERT_FALSE(out.contains("exception")) << out << app->process().err();
    EXPECT_EQ(out["sessionStatus"], 200);
    EXPECT_EQ(out["startStatus"], 204);
    EXPECT_FALSE(out.contains("notBytes"));
    EXPECT_GE(out["chunks"].get<int>(), 1);
    const std::string output = out["output"];
    EXPECT_NE(output.find("ready"), std::string::npos) << output;
    EXPECT_NE(output.find("got:go"), std::string::npos) << output;
    EXPECT_NE(output.find("args:test"), std::string::npos) << output;
    // The end line comes as text, then the close; a failed run ends with code 1.
    EXPECT_EQ(out["texts"], json::array({"\x1b[34mSession ended exit code 1\x1b[0m"}));
    EXPECT_TRUE(out.contains("close")) << out;
    EXPECT_EQ(out["main"][0]["key"], "opened");
    EXPECT_EQ(out["finish"]["key"], "finish:" + out["sessionId"].get<std::string>());
    EXPECT_EQ(out["finish"]["success"], false) << out["finish"];
}

} // namespace
} // namespace tarvex::test
