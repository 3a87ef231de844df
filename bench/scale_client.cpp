// Many sessions at once: opens N sessions, each running the idle shell in a terminal, and
// samples the server's threads and resident memory on the way; then checks that every
// session still echoes and that its shell still answers a line.
// Usage: TARVEX_BENCH_SECRET=... scale_client --port P --server-pid PID [--sessions 1000]
//        [--no-run]   (sessions and their sockets only, to tell their memory from the runs')
// Prints one line of key=value figures.
#include "args.hpp"
#include "process_stats.hpp"
#include "server_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

using namespace bench;

namespace {

// The tty echoes "e\r\n", then cat prints its line "e\r\n": both must come back.
bool answers(WsConn& ws) {
    if (!ws_send(ws, op_text, "e\n"))
        return false;
    std::string got;
    while (got.find("e\r\ne\r\n") == std::string::npos) {
        WsMessage m = ws_next(ws);
        if (m.opcode != op_binary)
            return false;
        got.append(m.payload);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    alarm(900);
    ServerAddress server{static_cast<std::uint16_t>(arg_number(argc, argv, "--port", 0)),
                         bench_secret()};
    const pid_t pid = static_cast<pid_t>(arg_number(argc, argv, "--server-pid", 0));
    const long count = arg_number(argc, argv, "--sessions", 1000);
    bool run = true;
    for (int i = 1; i < argc; ++i)
        run = run && std::string_view(argv[i]) != "--no-run";

    WsConn main;
    const std::string client_id = open_main(main, server);
    if (client_id.empty()) {
        std::fprintf(stderr, "scale_client: no main socket\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ProcessStatus before = process_status(pid);
    long most_threads = before.threads;
    // Memory after the first tenth, so that one-time costs can be told from per-session ones.
    const long tenth = std::max(1L, count / 10);
    long rss_at_tenth = before.rss_kib;

    const double own0 = own_cpu_seconds();
    const double t0 = now_seconds();
    std::vector<std::unique_ptr<WsConn>> sessions;
    for (long i = 0; i < count; ++i) {
        auto ws = std::make_unique<WsConn>(4096);
        const std::string id = new_session(server, client_id);
        if (id.empty() || !attach_session(*ws, server, id) ||
            (run && !start_command(server, "terminal", id))) {
            std::fprintf(stderr, "scale_client: session %ld failed\n", i);
            return 1;
        }
        sessions.push_back(std::move(ws));
        if ((i + 1) % 100 == 0 || i + 1 == tenth) {
            ProcessStatus now = process_status(pid);
            most_threads = std::max(most_threads, now.threads);
            if (i + 1 == tenth)
                rss_at_tenth = now.rss_kib;
        }
    }
    const double setup_seconds = now_seconds() - t0;

    long answered = 0;
    const double t1 = now_seconds();
    for (auto& ws : sessions)
        answered += !run || answers(*ws);
    const double echo_seconds = now_seconds() - t1;
    const double client_cpu = own_cpu_seconds() - own0;

    // Settled figures, and what the idle sessions cost the server over two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessStatus after = process_status(pid);
    most_threads = std::max(most_threads, after.threads);
    const double cpu0 = process_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_cpu = process_cpu_seconds(pid) - cpu0;

    // A second pass: the sessions still answer after the measurement.
    long answered_again = 0;
    for (auto& ws : sessions)
        answered_again += !run || answers(*ws);

    std::printf(
        "sessions=%ld answered=%ld answered_again=%ld threads_before=%ld "
        "threads_after=%ld threads_most=%ld rss_before_kib=%ld rss_after_kib=%ld "
        "rss_per_session_kib=%.2f rss_marginal_kib=%.2f setup_seconds=%.2f echo_seconds=%.2f "
        "client_cpu=%.2f idle_server_cpu_2s=%.2f\n",
        count, answered, answered_again, before.threads, after.threads, most_threads,
        before.rss_kib, after.rss_kib,
        static_cast<double>(after.rss_kib - before.rss_kib) / static_cast<double>(count),
        count > tenth
            ? static_cast<double>(after.rss_kib - rss_at_tenth) / static_cast<double>(count - tenth)
            : 0.0,
        setup_seconds, echo_seconds, client_cpu, idle_cpu);
    for (auto& ws : sessions)
        ws_drop(*ws);
    ws_drop(main);
    return answered == count && answered_again == count ? 0 : 1;
}
