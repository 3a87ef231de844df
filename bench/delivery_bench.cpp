// Delivery of terminal output into page JavaScript: the real application (the GUI-test
// launcher, on a private Xvfb) opens a local stand-in dashboard on an http development
// origin, whose page runs the "test" command (the CLI stand-in prints TARVEX_BENCH_FILE)
// and counts every byte of the session socket's output until it closes. Rounds take turns
// in the same application: the native websocket facility, then the page's own browser
// WebSocket, and so on. During every round a page timer set to fire every 16 ms records
// how late it comes. The application's resident memory is read before and after every
// round, so what each side keeps per 100 MB delivered shows, and the CPU time each round
// cost the application, its web process and its network process.
// Usage: TARVEX_BENCH_FILE=... bench_delivery --print-file PATH [--rounds N] [--wait]
//                                            [--launcher PATH]  (another build, to compare)
// Prints one line of key=value figures per round and side. With --wait it reads a line from
// stdin after every round but the last, so that a driver can run a baseline in between.
#include "args.hpp"
#include "process_stats.hpp"
#include "support/gui_app.hpp"
#include "support/stand_in.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* page = R"(<title>Delivery</title><script>
// Opens a socket of the round's kind; on(kind, value) sees 'binary' with the byte count,
// 'text' with the text and 'close'. Resolves to a function that closes it.
function open(facility, url, secret, on) {
  if (facility)
    return window.__DESKTOP__.websocket.connect(url, {protocols: [secret]}, m => {
      if (m.type === 'Binary') on('binary', m.data.byteLength);
      else if (m.type === 'Text') on('text', m.data);
      else if (m.type === 'Close') on('close');
    }).then(c => () => c.close());
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, [secret]);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => resolve(() => ws.close());
    ws.onerror = () => reject(new Error('WebSocket error'));
    ws.onmessage = e => typeof e.data === 'string' ? on('text', e.data)
                                                   : on('binary', e.data.byteLength);
    ws.onclose = () => on('close');
  });
}

// A timer set to fire every 16 ms; each firing's lateness in milliseconds.
function lateness() {
  const late = [];
  let stopped = false, due = performance.now() + 16;
  function tick() {
    const now = performance.now();
    late.push(now - due);
    if (stopped) return;
    due = now + 16;
    setTimeout(tick, 16);
  }
  setTimeout(tick, 16);
  return () => { stopped = true; return late; };
}

window.bench_round = async function (kind, port, secret) {
  const D = window.__DESKTOP__;
  const facility = kind === 'facility';
  const base = 'http://localhost:' + port, ws = 'ws://localhost:' + port;
  const headers = {authorization: secret, 'content-type': 'application/json'};
  let opened, finished, closed;
  const openedP = new Promise(r => opened = r);
  const finishedP = new Promise(r => finished = r);
  const closedP = new Promise(r => closed = r);
  const closeMain = await open(facility, ws + '/ws', secret, (type, value) => {
    if (type !== 'text') return;
    const msg = JSON.parse(value);
    if (msg.key === 'opened') opened(msg.data.clientId);
    if (String(msg.key).startsWith('finish:')) finished(msg);
  });
  const clientId = await openedP;
  const created = await D.http.fetch(base + '/session',
      {method: 'POST', headers, body: JSON.stringify({clientId})});
  const {sessionId} = await created.json();
  const out = {bytes: 0, messages: 0, texts: 0};
  // The clock stops at the end text, which follows the last output byte, as the stream
  // client's does: the close comes a deliberate 100 ms later, time in which no byte flows.
  let t1 = 0;
  await open(facility, ws + '/ws/session/' + sessionId, secret, (type, value) => {
    if (type === 'binary') { out.bytes += value; out.messages++; }
    else if (type === 'text') { if (!out.texts++) t1 = performance.now(); }
    else { if (!t1) t1 = performance.now(); closed(); }
  });
  // The server registers the socket just after its 101; output before that would be lost.
  await new Promise(r => setTimeout(r, 100));
  const stop = lateness();
  const t0 = performance.now();
  const started = await D.http.fetch(base + '/test/' + sessionId + '/start',
      {method: 'POST', headers, body: '{}'});
  if (started.status !== 204) throw new Error('start answered ' + started.status);
  await closedP;
  const late = stop().sort((a, b) => a - b);
  const finish = await finishedP;
  closeMain();
  out.seconds = (t1 - t0) / 1000;
  out.success = finish.success === true;
  out.ticks = late.length;
  out.worst_ms = late.length ? late[late.length - 1] : 0;
  out.p99_ms = late.length ? late[Math.floor(0.99 * (late.length - 1))] : 0;
  return out;
};
</script>)";

// CPU seconds so far of the application, of its web processes and of its network process.
struct CpuSplit {
    double app = 0, web = 0, network = 0;
};

CpuSplit cpu_of(pid_t app) {
    CpuSplit cpu{.app = bench::process_cpu_seconds(app)};
    for (pid_t pid : bench::descendants_named(app, "WebKitWebProc"))
        cpu.web += bench::process_cpu_seconds(pid);
    for (pid_t pid : bench::descendants_named(app, "WebKitNetwork"))
        cpu.network += bench::process_cpu_seconds(pid);
    return cpu;
}

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvex::test;
    const int rounds = static_cast<int>(bench::arg_number(argc, argv, "--rounds", 5));
    bool wait = false;
    for (int i = 1; i < argc; ++i)
        wait = wait || std::string_view(argv[i]) == "--wait";
    const std::string print_file = bench::arg(argc, argv, "--print-file");
    if (print_file.empty() || env_or("TARVEX_BENCH_FILE", "").empty()) {
        std::fprintf(stderr, "usage: TARVEX_BENCH_FILE=... bench_delivery --print-file PATH "
                             "[--rounds N]\n");
        return 2;
    }
    alarm(static_cast<unsigned>(600 + 240 * rounds));

    // The server finds the CLI as "tarvex" along PATH.
    TempDir cli_dir;
    fs::create_symlink(fs::absolute(print_file), cli_dir.path() / "tarvex");
    StandIn dashboard;
    dashboard.page("/", page);
    TempDir home;
    GuiApp app(bench::arg(argc, argv, "--launcher", TARVEX_GUI_LAUNCHER), home.path(),
               {{"TARVEX_TEST_DASHBOARD_URL", dashboard.url("/")},
                {"TARVEX_TEST_CLI_PATH", (cli_dir.path() / "tarvex").string()},
                {"PATH", cli_dir.path().string() + ":" + env_or("PATH", "/usr/bin:/bin")}});
    if (!app.started()) {
        std::fprintf(stderr, "bench_delivery: the application did not start:\n%s\n",
                     app.process().err().c_str());
        return 1;
    }
    const bool loaded = until(
        [&] { return app.value("main", "return typeof window.bench_round;") == "function"; }, 60s);
    if (!loaded) {
        std::fprintf(stderr, "bench_delivery: the page did not load\n");
        return 1;
    }
    const int port = app.hello()["port"].get<int>();
    const std::string secret = app.hello()["secret"].get<std::string>();

    for (int r = 1; r <= rounds; ++r) {
        // The driver's baseline runs while the application idles between rounds.
        if (wait && r > 1)
            for (int ch = std::getchar(); ch != '\n'; ch = std::getchar())
                if (ch == EOF)
                    return 1;
        for (const char* kind : {"facility", "browser"}) {
            const std::string script = "return await window.bench_round('" + std::string(kind) +
                                       "', " + std::to_string(port) + ", " + json(secret).dump() +
                                       ");";
            const long rss_before = bench::process_status(app.process().pid()).rss_kib;
            const CpuSplit cpu_before = cpu_of(app.process().pid());
            json answer = app.request(
                {{"op", "eval"}, {"label", "main"}, {"script", script}, {"timeout_ms", 600000}},
                610s);
            const json& v = answer.value("value", json());
            if (!answer.value("ok", false) || !v.is_object()) {
                std::fprintf(stderr, "bench_delivery: %s round %d failed: %s\n", kind, r,
                             answer.dump().c_str());
                return 1;
            }
            const long rss_after = bench::process_status(app.process().pid()).rss_kib;
            const CpuSplit cpu_after = cpu_of(app.process().pid());
            std::printf("round=%d side=%s bytes=%.0f messages=%.0f texts=%.0f seconds=%.6f "
                        "success=%d ticks=%.0f worst_ms=%.3f p99_ms=%.3f rss_before_kib=%ld "
                        "rss_after_kib=%ld cpu_app_s=%.2f cpu_web_s=%.2f cpu_network_s=%.2f\n",
                        r, kind, v.value("bytes", 0.0), v.value("messages", 0.0),
                        v.value("texts", 0.0), v.value("seconds", 0.0),
                        v.value("success", false) ? 1 : 0, v.value("ticks", 0.0),
                        v.value("worst_ms", 0.0), v.value("p99_ms", 0.0), rss_before, rss_after,
                        cpu_after.app - cpu_before.app, cpu_after.web - cpu_before.web,
                        cpu_after.network - cpu_before.network);
            std::fflush(stdout);
        }
    }
    return 0;
}
