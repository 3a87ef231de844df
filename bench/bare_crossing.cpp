// What a crossing from page JavaScript to the application and back costs, without any server:
// a bare WebKitGTK program (WebKit's web-process sandbox on, as the application has it) with
// one page served from memory by a local http stand-in, cross-origin isolated so that
// performance.now() ticks in 20 us steps. The page times round trips of a short text, one
// every 12 ms ("spaced") and each sent as soon as the last one came back ("back to back"):
//   script      a script message with reply, answered at once on the GTK thread
//   extension   the web-process module's native send (crossing_extension.cpp) writing to a
//               socket; a thread of this program's own answers; the answer reaches the page's
//               callback from a source on the web process's main loop
//   awaited     the same, the callback resolving a promise the page awaits
//   gtk         the same as extension, but the answer goes out from the GTK thread
//   websocket   for reference, the page's own WebSocket to an echo on this program's stand-in
//   relayed     the extension's socket, this program's thread passing the text on to that
//               echo through a WebSocket connection of its own and the echo back: the way a
//               keystroke would take to the application's server
// Usage: bench_bare_crossing [--rounds N] [--spaced N] [--back-to-back N]
//                            [--extension-dir DIR] [--no-sandbox]
// Needs a display. Prints one line of key=value figures per round, side and mode (times in
// milliseconds), then "done".
#include "args.hpp"
#include "page_clock.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const std::string page =
    std::string(R"(<!doctype html><meta charset="utf-8"><title>Crossing</title><script>
const q = new URLSearchParams(location.search);
const rounds = +q.get('rounds'), spacedCount = +q.get('spaced'), backCount = +q.get('back');
const warmup = 20;
let answer = null, wrong = 0;

// Each sends text and calls done(answer) when the answer is back.
const senders = {
  script: (text, done) => webkit.messageHandlers.crossing.postMessage(text).then(done),
  extension: (text, done) => { answer = done; __crossing.send('b' + text); },
  awaited: (text, done) => new Promise(r => { answer = r; __crossing.send('b' + text); })
                              .then(done),
  gtk: (text, done) => { answer = done; __crossing.send('c' + text); },
  websocket: (text, done) => { answer = done; socket.send(text); },
  relayed: (text, done) => { answer = done; __crossing.send('r' + text); },
};
let socket;

function report(line) { return webkit.messageHandlers.report.postMessage(line); }

// Round trips in milliseconds; one every `spacing` ms, or back to back when 0.
function round(side, count, spacing) {
  return new Promise(resolve => {
    const send = senders[side], times = [];
    let i = 0, sent = 0, next = performance.now();
    function one() {
      sent = performance.now();
      next = sent + spacing;
      const text = 'k' + i;
      send(text, back => {
        const now = performance.now();
        if (back !== text) wrong++;
        if (i >= warmup) times.push(now - sent);
        if (++i === warmup + count) return resolve(times);
        if (spacing) setTimeout(one, Math.max(0, next - performance.now()));
        else one();
      });
    }
    one();
  });
}

function figures(times) {
  const sorted = times.slice().sort((a, b) => a - b);
  const at = p => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  let sum = 0;
  for (const v of times) sum += v;
  return {count: times.length, p50: at(0.5), p99: at(0.99), mean: sum / times.length,
          max: sorted[sorted.length - 1]};
}

)") +
    page_clock_grain_js + R"(
async function run() {
  for (let waited = 0; !(window.__crossing && __crossing.ready); waited += 10) {
    if (waited > 10000) return report('error: the extension gave no socket');
    await new Promise(r => setTimeout(r, 10));
  }
  __crossing.onanswer = text => { const a = answer; answer = null; if (a) a(text.slice(1)); };
  socket = new WebSocket('ws://' + location.host + '/ws');
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('WebSocket error'));
  });
  socket.onmessage = e => { const a = answer; answer = null; if (a) a(e.data); };
  const sides = Object.keys(senders);
  const g = grain().toFixed(4), isolated = self.crossOriginIsolated ? 1 : 0;
  for (let r = 1; r <= rounds; r++)
    for (const [mode, count, spacing] of [['spaced', spacedCount, 12], ['back_to_back', backCount, 0]])
      // The sides take turns starting, round by round.
      for (let k = 0; k < sides.length; k++) {
        const side = sides[(k + r) % sides.length];
        const f = figures(await round(side, count, spacing));
        await report(`round=${r} side=${side} mode=${mode} count=${f.count} ` +
                     `p50_ms=${f.p50.toFixed(4)} p99_ms=${f.p99.toFixed(4)} ` +
                     `mean_ms=${f.mean.toFixed(4)} max_ms=${f.max.toFixed(4)} ` +
                     `grain_ms=${g} isolated=${isolated} wrong=${wrong}`);
      }
  report('done');
}
addEventListener('load', () => run().catch(e => report('error: ' + e)));
</script>)";

int exit_code = 1;
// The stand-in's port, set before the page loads.
int stand_in_port = 0;

// A local http stand-in on a kernel-chosen loopback port: a custom scheme's page is not
// cross-origin isolated, a localhost page with the two headers is. One request a connection,
// or one WebSocket.
int listen_loopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    return fd;
}

bool send_all(int fd, const char* data, size_t size) {
    for (size_t at = 0; at < size;) {
        ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool receive_exactly(int fd, unsigned char* data, size_t size) {
    for (size_t at = 0; at < size;) {
        ssize_t n = recv(fd, data + at, size - at, 0);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string header_value(const std::string& request, const std::string& name) {
    auto at = request.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    at = request.find_first_not_of(' ', at + name.size() + 3);
    auto end = request.find("\r\n", at);
    return request.substr(at, end - at);
}

// The page's own WebSocket, for reference: every text frame (at most 125 bytes, masked as a
// client's are) is echoed at once from this connection's thread.
void echo_websocket(int client, const std::string& request) {
    const std::string key =
        header_value(request, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    guint8 digest[20];
    gsize digest_size = sizeof digest;
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(key.data()),
                      static_cast<gssize>(key.size()));
    g_checksum_get_digest(sha1, digest, &digest_size);
    g_checksum_free(sha1);
    gchar* accept = g_base64_encode(digest, digest_size);
    const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\n"
                                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Accept: ") +
                               accept + "\r\n\r\n";
    g_free(accept);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!send_all(client, answer.data(), answer.size()))
        return;
    unsigned char head[6], payload[125];
    while (receive_exactly(client, head, 6)) {
        const size_t size = head[1] & 0x7f;
        if ((head[0] & 0x0f) != 1 || !(head[1] & 0x80) || size > sizeof payload ||
            !receive_exactly(client, payload, size))
            return;
        unsigned char frame[2 + sizeof payload] = {0x81, static_cast<unsigned char>(size)};
        for (size_t i = 0; i < size; ++i)
            frame[2 + i] = payload[i] ^ head[2 + i % 4];
        if (!send_all(client, reinterpret_cast<char*>(frame), 2 + size))
            return;
    }
}

void serve_client(int client) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<size_t>(n));
    }
    if (request.rfind("GET /ws ", 0) == 0) {
        echo_websocket(client, request);
    } else if (request.rfind("GET / ", 0) == 0 || request.rfind("GET /?", 0) == 0) {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
            // Cross-origin isolated: the clock's grain is 20 us, not 1 ms.
            "Cross-Origin-Opener-Policy: same-origin\r\n"
            "Cross-Origin-Embedder-Policy: require-corp\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\n\r\n" + page;
        send_all(client, answer.data(), answer.size());
    } else {
        const char answer[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n";
        send_all(client, answer, sizeof answer - 1);
    }
    close(client);
}

void serve(int listener) {
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::thread(serve_client, client).detach();
    }
}

// The script message's answer: the same text, at once, on the GTK thread.
gboolean on_crossing(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer) {
    webkit_script_message_reply_return_value(reply, message);
    return TRUE;
}

gboolean on_report(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer) {
    char* text = jsc_value_to_string(message);
    std::printf("%s\n", text);
    std::fflush(stdout);
    if (std::strcmp(text, "done") == 0) {
        exit_code = 0;
        gtk_main_quit();
    } else if (std::strncmp(text, "error", 5) == 0) {
        gtk_main_quit();
    }
    g_free(text);
    JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
    return TRUE;
}

struct Packet {
    int channel;
    std::string text;
};

gboolean answer_on_gtk_thread(gpointer data) {
    auto* packet = static_cast<Packet*>(data);
    send(packet->channel, packet->text.data(), packet->text.size(), MSG_NOSIGNAL);
    delete packet;
    return G_SOURCE_REMOVE;
}

// A WebSocket client connection to the stand-in's echo, as the application's connections'
// thread holds one to its server; -1 when it could not be made.
int connect_echo() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(stand_in_port));
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string answer;
    char c;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send_all(fd, request.data(), request.size()))
        while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos &&
               recv(fd, &c, 1, 0) == 1)
            answer += c;
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
        std::fprintf(stderr, "bench_bare_crossing: the echo refused the WebSocket\n");
        close(fd);
        return -1;
    }
    return fd;
}

// One echo through the WebSocket connection: a masked text frame out (a zero mask), the
// echo's frame back. False when it failed.
bool echo_through(int echo, const char* text, size_t size, std::string& back) {
    if (size > 125)
        return false;
    unsigned char frame[6 + 125] = {0x81, static_cast<unsigned char>(0x80 | size)};
    std::memcpy(frame + 6, text, size);
    unsigned char head[2];
    if (!send_all(echo, reinterpret_cast<char*>(frame), 6 + size) ||
        !receive_exactly(echo, head, 2) || (head[1] & 0x7f) > 125)
        return false;
    back.resize(head[1] & 0x7f);
    return receive_exactly(echo, reinterpret_cast<unsigned char*>(back.data()), back.size());
}

// One thread per socket, ended when the web process closes its end. "b..." is answered
// from this thread; "c..." takes a hop through the GTK thread first; "r..." is answered with
// its echo through a WebSocket connection to the stand-in, as a keystroke would go on to the
// application's server and come back.
void answer_packets(int channel) {
    char buffer[4096];
    int echo = -1;
    std::string back;
    for (;;) {
        ssize_t n = recv(channel, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        const auto size = static_cast<size_t>(n);
        if (buffer[0] == 'c') {
            g_main_context_invoke(nullptr, answer_on_gtk_thread,
                                  new Packet{channel, std::string(buffer, size)});
        } else if (buffer[0] == 'r') {
            if (echo < 0)
                echo = connect_echo();
            if (echo >= 0 && echo_through(echo, buffer, size, back))
                send(channel, back.data(), back.size(), MSG_NOSIGNAL);
        } else {
            send(channel, buffer, size, MSG_NOSIGNAL);
        }
    }
    if (echo >= 0)
        close(echo);
}

// Each committed document gets a socket of its own, handed to its web process (a
// cross-origin-isolated document swaps processes, so the first may not be the last).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[1], 1); // takes pair[1]
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new_with_fd_list("crossing.socket", nullptr, fds), nullptr,
        nullptr, nullptr);
    g_object_unref(fds);
    // Left running at the end: the program exits with it blocked in recv.
    std::thread(answer_packets, pair[0]).detach();
}

} // namespace

int main(int argc, char** argv) {
    const long rounds = bench::arg_number(argc, argv, "--rounds", 5);
    const long spaced = bench::arg_number(argc, argv, "--spaced", 200);
    const long back_to_back = bench::arg_number(argc, argv, "--back-to-back", 500);
    const std::string extension_dir =
        bench::arg(argc, argv, "--extension-dir", TARVEX_CROSSING_EXTENSION_DIR);
    bool sandbox = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-sandbox") == 0)
            sandbox = false;
    alarm(static_cast<unsigned>(60 + 60 * rounds));
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_bare_crossing: cannot open a display\n");
        return 2;
    }

    // Ephemeral: nothing of the probe's is kept in the user's data directories.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, sandbox);
    webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
    const int listener = listen_loopback();
    if (listener < 0) {
        std::perror("bench_bare_crossing: listen");
        return 1;
    }
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    stand_in_port = ntohs(address.sin_port);
    std::thread(serve, listener).detach();

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "crossing",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::crossing",
                     G_CALLBACK(on_crossing), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "report",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::report", G_CALLBACK(on_report),
                     nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    const std::string url =
        "http://localhost:" + std::to_string(stand_in_port) + "/?rounds=" + std::to_string(rounds) +
        "&spaced=" + std::to_string(spaced) + "&back=" + std::to_string(back_to_back);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_main();

    if (exit_code != 0)
        std::fprintf(stderr, "bench_bare_crossing: the page did not finish\n");
    return exit_code;
}
