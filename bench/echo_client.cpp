// Keystroke echo round trips: one byte at a time, each sent once the previous one's echo
// has come back, against the server's terminal or against the yardstick bridge.
// Usage: TARVEX_BENCH_SECRET=... echo_client --port P (--server | --bridge) [--pid PID]
//        [--count 2000] [--warmup 50]
// Prints one line of key=value figures (round trips in microseconds).
#include "args.hpp"
#include "process_stats.hpp"
#include "server_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace bench;

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag)
            return true;
    return false;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
}

// Reads messages until one holds the byte; false when the socket ends first.
bool await_byte(WsConn& ws, char byte) {
    for (;;) {
        WsMessage m = ws_next(ws);
        if (m.opcode != op_binary && m.opcode != op_text)
            return false;
        if (m.payload.find(byte) != std::string_view::npos)
            return true;
    }
}

} // namespace

int main(int argc, char** argv) {
    alarm(600);
    const std::uint16_t port = static_cast<std::uint16_t>(arg_number(argc, argv, "--port", 0));
    const pid_t pid = static_cast<pid_t>(arg_number(argc, argv, "--pid", 0));
    const long count = arg_number(argc, argv, "--count", 2000);
    const long warmup = arg_number(argc, argv, "--warmup", 50);
    const bool via_server = has_flag(argc, argv, "--server");
    ServerAddress server{port, bench_secret()};

    WsConn main, ws;
    if (via_server) {
        const std::string client_id = open_main(main, server);
        const std::string session = client_id.empty() ? "" : new_session(server, client_id);
        if (session.empty() || !attach_session(ws, server, session) ||
            !start_command(server, "terminal", session)) {
            std::fprintf(stderr, "echo_client: could not start a terminal\n");
            return 1;
        }
        // Not timed: the shell's start-up and the socket's registration settle first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (!ws_open(ws, port, "/", "")) {
        std::fprintf(stderr, "echo_client: could not reach the bridge\n");
        return 1;
    }

    // Printable letters only: the terminal's line stays below its 4095-byte limit.
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    double own0 = 0, cpu0 = 0, t0 = 0;
    for (long i = 0; i < warmup + count; ++i) {
        if (i == warmup) {
            own0 = own_cpu_seconds();
            cpu0 = pid ? process_cpu_seconds(pid) : 0;
            t0 = now_seconds();
        }
        const char byte = static_cast<char>('a' + i % 26);
        const long long sent = now_ns();
        if (!ws_send(ws, op_text, std::string_view(&byte, 1)) || !await_byte(ws, byte)) {
            std::fprintf(stderr, "echo_client: no echo for keystroke %ld\n", i);
            return 1;
        }
        if (i >= warmup)
            micros.push_back(static_cast<double>(now_ns() - sent) / 1e3);
    }
    const double seconds = now_seconds() - t0;
    const double client_cpu = own_cpu_seconds() - own0;
    const double peer_cpu = pid ? process_cpu_seconds(pid) - cpu0 : 0;

    // End the program: the line goes to cat, then end of file on an empty line.
    ws_send(ws, op_text, "\n\x04");
    bool ended = false;
    for (WsMessage m = ws_next(ws); m.opcode == op_binary || m.opcode == op_text; m = ws_next(ws))
        ended = ended || m.opcode == op_text;
    ws_drop(ws);
    ws_drop(main);

    double mean = 0;
    for (double m : micros)
        mean += m / static_cast<double>(micros.size());
    std::printf("count=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f seconds=%.3f "
                "client_cpu=%.3f peer_cpu=%.3f ended=%d\n",
                micros.size(), percentile(micros, 0.5), percentile(micros, 0.99), mean,
                percentile(micros, 1.0), seconds, client_cpu, peer_cpu, ended);
    return 0;
}
