// Streaming throughput through the server: runs the "test" command (the CLI stand-in
// prints a large file), counts every byte of output until the end text, and measures the
// time and the server's CPU time in between.
// Usage: TARVEX_BENCH_SECRET=... stream_client --port P --server-pid PID
//        stream_client --port P --bridge   (the yardstick bridge running the same command:
//                                           its output until it closes; it reports its CPU)
// Prints one line of key=value figures.
#include "args.hpp"
#include "process_stats.hpp"
#include "server_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace bench;

namespace {

struct Output {
    unsigned long long bytes = 0, messages = 0;
    std::size_t largest = 0;
    bool end_text = false; // a text message came after the output
};

// Binary messages until a text message, a close or the end of the connection.
Output count_output(WsConn& ws) {
    Output out;
    for (;;) {
        WsMessage m = ws_next(ws);
        if (m.opcode != op_binary) {
            out.end_text = m.opcode == op_text;
            return out;
        }
        out.bytes += m.payload.size();
        ++out.messages;
        out.largest = std::max(out.largest, m.payload.size());
    }
}

void print(const Output& out, double seconds, double server_cpu, double client_cpu, bool ok) {
    std::printf("bytes=%llu messages=%llu largest=%zu seconds=%.6f server_cpu=%.3f "
                "client_cpu=%.6f ok=%d\n",
                out.bytes, out.messages, out.largest, seconds, server_cpu, client_cpu, ok);
}

} // namespace

int main(int argc, char** argv) {
    alarm(600);
    ServerAddress server{static_cast<std::uint16_t>(arg_number(argc, argv, "--port", 0)),
                         bench_secret()};
    const pid_t server_pid = static_cast<pid_t>(arg_number(argc, argv, "--server-pid", 0));
    WsConn ws(1 << 20);

    if (server_pid == 0) {
        const double own0 = own_cpu_seconds();
        const double t0 = now_seconds();
        if (!ws_open(ws, server.port, "/", "")) {
            std::fprintf(stderr, "stream_client: could not reach the bridge\n");
            return 1;
        }
        Output out = count_output(ws);
        print(out, now_seconds() - t0, 0, own_cpu_seconds() - own0, true);
        return 0;
    }

    WsConn main;
    const std::string client_id = open_main(main, server);
    const std::string session = client_id.empty() ? "" : new_session(server, client_id);
    if (session.empty() || !attach_session(ws, server, session)) {
        std::fprintf(stderr, "stream_client: could not open a session\n");
        return 1;
    }
    // The server registers the socket just after its 101; output before that would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const double cpu0 = process_cpu_seconds(server_pid);
    const double own0 = own_cpu_seconds();
    const double t0 = now_seconds();
    if (!start_command(server, "test", session)) {
        std::fprintf(stderr, "stream_client: start refused\n");
        return 1;
    }
    Output out = count_output(ws);
    const double seconds = now_seconds() - t0;
    const double server_cpu = process_cpu_seconds(server_pid) - cpu0;
    const double client_cpu = own_cpu_seconds() - own0;

    const bool closed = ws_next(ws).opcode == op_close;
    WsMessage finish = ws_next(main);
    const bool success = finish.opcode == op_text &&
                         finish.payload.find("\"success\":true") != std::string_view::npos;
    ws_drop(ws);
    ws_drop(main);
    const bool ok = out.end_text && closed && success;
    if (!ok)
        std::fprintf(stderr, "stream_client: end text %d, close %d, finish %d\n", out.end_text,
                     closed, success);
    print(out, seconds, server_cpu, client_cpu, ok);
    return ok ? 0 : 1;
}
