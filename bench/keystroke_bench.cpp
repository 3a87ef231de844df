// Keystroke echo measured in page JavaScript: the real application (the GUI-test launcher,
// on a private Xvfb) opens a local stand-in dashboard on an http development origin, whose
// page opens two terminal runs (the "terminal" command, SHELL=idle-shell, so the echo is the
// terminal's own), one through the native websocket facility and one through the page's
// own browser WebSocket. A keystroke is one byte sent as text; its time runs from the
// page's send call to the callback that sees the byte come back. Each round, on both
// sides in turn: keystrokes one every 12 ms ("spaced"), then each sent as soon as the last
// one's echo came ("back to back").
// Usage: bench_keystroke --idle-shell PATH [--rounds N] [--spaced N] [--back-to-back N]
//                        [--launcher PATH]  (another build of the launcher, to compare)
// Prints one line of key=value figures per round, side and mode (times in milliseconds).
#include "args.hpp"
#include "page_clock.hpp"
#include "support/gui_app.hpp"
#include "support/stand_in.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string page = std::string(R"(<title>Keystrokes</title><script>
// Opens a socket of the side's kind; onBytes(Uint8Array) for every binary message.
// Resolves to a function that sends a text.
function open(facility, url, secret, onBytes) {
  if (facility)
    return window.__DESKTOP__.websocket.connect(url, {protocols: [secret]}, m => {
      if (m.type === 'Binary') onBytes(m.data);
    }).then(c => text => c.send(text));
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, [secret]);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => resolve(text => ws.send(text));
    ws.onerror = () => reject(new Error('WebSocket error'));
    ws.onmessage = e => { if (typeof e.data !== 'string') onBytes(new Uint8Array(e.data)); };
  });
}

const terminals = {};

// A terminal run of the login shell on its own session, its socket of the side's kind.
window.keys_open = async function (side, port, secret) {
  const D = window.__DESKTOP__, facility = side === 'facility';
  const base = 'http://localhost:' + port, ws = 'ws://localhost:' + port;
  const headers = {authorization: secret, 'content-type': 'application/json'};
  let opened;
  const openedP = new Promise(r => opened = r);
  const mainWs = new WebSocket(ws + '/ws', [secret]);
  mainWs.onmessage = e => {
    const msg = JSON.parse(e.data);
    if (msg.key === 'opened') opened(msg.data.clientId);
  };
  const clientId = await openedP;
  const created = await D.http.fetch(base + '/session',
      {method: 'POST', headers, body: JSON.stringify({clientId})});
  const {sessionId} = await created.json();
  const t = {match: null, onEcho: null, main: mainWs};
  t.send = await open(facility, ws + '/ws/session/' + sessionId, secret, bytes => {
    if (t.match && t.match(bytes)) {
      t.match = null;
      t.onEcho(performance.now());
    }
  });
  await new Promise(r => setTimeout(r, 100));
  const started = await D.http.fetch(base + '/terminal/' + sessionId + '/start',
      {method: 'POST', headers, body: '{}'});
  if (started.status !== 204) throw new Error('start answered ' + started.status);
  terminals[side] = t;
  await new Promise(r => setTimeout(r, 300));
  return true;
};

// Keystroke echoes in milliseconds; one every `spacing` ms, or back to back when 0.
window.keys_round = async function (side, count, spacing, warmup) {
  const t = terminals[side];
  const times = [];
  let next = performance.now();
  for (let i = 0; i < warmup + count; i++) {
    if (spacing) {
      const wait = next - performance.now();
      if (wait > 0) await new Promise(r => setTimeout(r, wait));
    }
    // Lower-case letters only, and every 26 of them the line is killed (^U, whose echo
    // erases it and holds no letter), so the line stays short of the terminal's limit and
    // cat never writes a letter back.
    const code = 97 + i % 26;
    const echoed = new Promise(r => t.onEcho = r);
    const sent = performance.now();
    next = sent + spacing;
    t.match = bytes => bytes.indexOf(code) >= 0;
    t.send(String.fromCharCode(code));
    const back = await echoed;
    if (i >= warmup) times.push(back - sent);
    if (i % 26 === 25) {
      const killed = new Promise(r => t.onEcho = r);
      t.match = () => true;
      t.send('\x15');
      await killed;
      await new Promise(r => setTimeout(r, 5));
      next = performance.now();
    }
  }
  const sorted = times.slice().sort((a, b) => a - b);
  const at = p => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  let sum = 0;
  for (const v of times) sum += v;
  return {count: times.length, p50: at(0.5), p99: at(0.99), mean: sum / times.length,
          max: sorted[sorted.length - 1], grain: grain(), isolated: !!self.crossOriginIsolated};
};

)") + page_clock_grain_js +
                         R"(</script>)";

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvex::test;
    const int rounds = static_cast<int>(bench::arg_number(argc, argv, "--rounds", 10));
    const long spaced = bench::arg_number(argc, argv, "--spaced", 200);
    const long back_to_back = bench::arg_number(argc, argv, "--back-to-back", 500);
    const std::string idle_shell = bench::arg(argc, argv, "--idle-shell");
    if (idle_shell.empty()) {
        std::fprintf(stderr, "usage: bench_keystroke --idle-shell PATH [--rounds N] "
                             "[--spaced N] [--back-to-back N]\n");
        return 2;
    }
    alarm(static_cast<unsigned>(300 + 120 * rounds));

    StandIn dashboard;
    // Cross-origin isolated, so that the page's clock has a finer grain than a millisecond.
    dashboard.page("/", page, "text/html",
                   {{"Cross-Origin-Opener-Policy", "same-origin"},
                    {"Cross-Origin-Embedder-Policy", "require-corp"}});
    TempDir home;
    GuiApp app(bench::arg(argc, argv, "--launcher", TARVEX_GUI_LAUNCHER), home.path(),
               {{"TARVEX_TEST_DASHBOARD_URL", dashboard.url("/")},
                {"SHELL", fs::absolute(idle_shell).string()},
                {"PATH", env_or("PATH", "/usr/bin:/bin")}});
    if (!app.started()) {
        std::fprintf(stderr, "bench_keystroke: the application did not start:\n%s\n",
                     app.process().err().c_str());
        return 1;
    }
    const bool loaded = until(
        [&] { return app.value("main", "return typeof window.keys_round;") == "function"; }, 60s);
    if (!loaded) {
        std::fprintf(stderr, "bench_keystroke: the page did not load\n");
        return 1;
    }
    const int port = app.hello()["port"].get<int>();
    const std::string secret = app.hello()["secret"].get<std::string>();
    auto run = [&](const std::string& script) {
        json answer = app.request(
            {{"op", "eval"}, {"label", "main"}, {"script", script}, {"timeout_ms", 300000}}, 310s);
        if (!answer.value("ok", false)) {
            std::fprintf(stderr, "bench_keystroke: %s failed: %s\n", script.c_str(),
                         answer.dump().c_str());
            std::exit(1);
        }
        return answer.value("value", json());
    };
    const char* sides[] = {"facility", "browser"};
    for (const char* side : sides)
        run("return await window.keys_open('" + std::string(side) + "', " + std::to_string(port) +
            ", " + json(secret).dump() + ");");

    for (int r = 1; r <= rounds; ++r)
        for (auto [mode, count, spacing] :
             {std::tuple{"spaced", spaced, 12L}, std::tuple{"back_to_back", back_to_back, 0L}})
            for (const char* side : sides) {
                json v = run("return await window.keys_round('" + std::string(side) + "', " +
                             std::to_string(count) + ", " + std::to_string(spacing) + ", 20);");
                std::printf("round=%d side=%s mode=%s count=%.0f p50_ms=%.4f p99_ms=%.4f "
                            "mean_ms=%.4f max_ms=%.4f grain_ms=%.4f\n",
                            r, side, mode, v.value("count", 0.0), v.value("p50", 0.0),
                            v.value("p99", 0.0), v.value("mean", 0.0), v.value("max", 0.0),
                            v.value("grain", 0.0));
                std::fflush(stdout);
            }
    return 0;
}
