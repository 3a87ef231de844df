// What the fuzz targets share: the server's state with a known secret, the authentication
// check and a loopback client.

#include "support.hpp"

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/http/upgrade.hpp"
#include "platform/runtime.hpp"
#include "server/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace tarvex::fuzz {

namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

// The server's tables live on the runtime's thread: read and changed there.
template <class F> auto on_runtime(F f) -> decltype(f()) {
    // Posting to the runtime thread from itself and then waiting would block the one thread able
    // to run the task, so there f is called directly. The checked router's session counts rely on
    // this.
    if (platform::on_runtime_thread())
        return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(platform::runtime_executor(), [&task] { task(); });
    // Waits until f has run, then returns its result or rethrows its exception here. Callers can
    // therefore let f capture their locals by reference.
    return done.get();
}

} // namespace

void finding(std::string_view what) {
    // A view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    // Aborting skips the atexit handlers, so after a finding the temporary directory is still
    // there to look at.
    std::abort();
}

Fixture::Fixture() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char base[] = "/tmp/tarvex-fuzz-XXXXXX";
    if (!mkdtemp(base))
        finding("cannot make a temporary directory");
    temp_base = base;
    // Must come before any code asks for the temporary directory: command_args.cpp expects every
    // configuration directory to lie directly under temp_base.
    setenv("TMPDIR", base, 1);
    // Should a run ever start, it starts nothing.
    setenv("SHELL", "/nonexistent/tarvex-fuzz-shell", 1);
    // The lambda captures nothing, as atexit requires, and finds the directory through fixture().
    // That still works at exit because the fixture is never deleted.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(fixture().temp_base, ignored);
    });

    state.secret = secret;
    state.cli_path = "/nonexistent/tarvex-fuzz-cli";
    // Exit requests are only counted, so an input that reaches one does not end the fuzzing
    // process.
    state.app_handle = shell::AppHandle([this](int) { ++exits; });
    state.started_at = {1766268611, 0};
    auto [main_tx, main_rx_] = platform::make_channel<server::WsMessage>();
    main_rx = std::move(main_rx_);
    // This entry is the baseline of one that wait_for_sockets_gone compares with. What is sent to
    // it gathers in main_rx until settle empties the queue.
    on_runtime([&] {
        state.main_connections->map("fuzz").emplace(client_id,
                                                    server::MainConn{client_id, main_tx});
    });
    auto [input_tx, input_rx_] = platform::make_channel<std::string>();
    input_rx = std::move(input_rx_);
    server::SessionState session;
    session.client_id = "a client that is never connected";
    session.input_tx = std::move(input_tx);
    // This session has to outlive every input: wait_for_sockets_gone looks it up with at(), which
    // throws if it is missing, and settle spares it by its id.
    on_runtime([&] { state.sessions->map("fuzz").emplace(session_id, std::move(session)); });
}

void Fixture::settle() {
    while (main_rx.try_recv()) {
    }
    while (input_rx.try_recv()) {
    }
    on_runtime([&] {
        // Sessions left by one input would otherwise carry over to the next and make a finding
        // depend on earlier inputs.
        std::erase_if(state.sessions->map("fuzz"),
                      [](const auto& s) { return s.first != session_id; });
    });
    // A run that started ends on the runtime, its directory with it: it is given time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    // An empty directory ends the wait at the first look, so the usual input pays no delay. An
    // error ends it too.
    while (!fs::is_empty(temp_base, ec) && !ec && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached with entries only when the wait ran out; the first one found aborts.
    for (const auto& entry : fs::directory_iterator(temp_base, ec))
        finding("left behind in the temporary directory: " + entry.path().string());
}

void Fixture::wait_for_sockets_gone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // The remaining one is the fixture's own entry, which has no socket behind it.
        bool main_gone =
            on_runtime([&] { return state.main_connections->map("fuzz").size() == 1; });
        // An empty ws_tx means that no socket is attached to the session.
        bool session_gone =
            on_runtime([&] { return !state.sessions->map("fuzz").at(session_id).ws_tx; });
        if (main_gone && session_gone)
            return;
        // Checked after the tables, so they are read at least once however late the thread is
        // scheduled. If both are still occupied, the main socket is the one reported.
        if (std::chrono::steady_clock::now() > deadline)
            finding(main_gone ? "a closed session socket is still the session's"
                              : "a closed main socket is still registered");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Fixture& fixture() {
    // Initialised once, even with several threads calling. The constructor must not call fixture()
    // itself, since re-entering this initialisation is undefined.
    static Fixture* f = new Fixture();
    return *f;
}

namespace {

bool is_socket_path(std::string_view path) {
    constexpr std::string_view session_prefix = "/ws/session/";
    if (path == "/ws")
        return true;
    if (!path.starts_with(session_prefix))
        return false;
    auto id = path.substr(session_prefix.size());
    // Exactly one non-empty segment may follow the prefix: "/ws/session/abc" leaves "abc" and
    // passes, while "/ws/session/" and "/ws/session/a/b" do not.
    return !id.empty() && id.find('/') == std::string_view::npos;
}

bool header_is(const http::Request& req, std::string_view name, std::string_view value) {
    const std::string* v = req.header(name);
    // A missing header matches nothing, not even an empty value. The comparison is exact, case
    // included.
    return v && *v == value;
}

std::size_t session_count(const server::AppState& state) {
    return on_runtime([&] { return state.sessions->map("fuzz").size(); });
}

// The answer to a request without the secret in the authorization header, or the reason it
// could only have come from a handler.
std::optional<std::string> unauthenticated_answer_fault(const http::Request& req,
                                                        const http::Response& res) {
    const bool empty = res.body.empty();
    if (req.method == "OPTIONS") {
        // The preflight, or the router's fallbacks: no route takes OPTIONS.
        if (empty && (res.status == 200 || res.status == 404 || res.status == 405))
            return std::nullopt;
        return "an OPTIONS request without the secret got " + std::to_string(res.status);
    }
    const std::string* upgrade = req.header("upgrade");
    if (upgrade && http::iequals(*upgrade, "websocket") && is_socket_path(req.path)) {
        // Past the layer: the socket handlers check the sub-protocol themselves.
        if (header_is(req, "sec-websocket-protocol", secret))
            return std::nullopt;
        if (empty && (res.status == 404 || res.status == 405))
            return std::nullopt;
        // The handshake check is run again on the saved request, and its refusal must equal the
        // answer in both status and body. A different refusal counts as a fault.
        auto refusal = http::check_websocket_upgrade(req);
        if (refusal && refusal->status == res.status && refusal->body == res.body)
            return std::nullopt;
        // No other handler answers 401.
        if (!refusal && res.status == 401)
            return std::nullopt;
        return "a socket upgrade without the secret got " + std::to_string(res.status) + " " +
               res.body;
    }
    // Everywhere else only a 401 without a body passes; a 401 with a body is taken as a handler's
    // answer.
    if (res.status == 401 && empty)
        return std::nullopt;
    return "a request without the secret reached a handler: " + req.method + " " + req.target +
           " got " + std::to_string(res.status) + " " + res.body;
}

} // namespace

http::Handler checked_router(const server::AppState& state) {
    auto inner =
        std::make_shared<http::Handler>(server::build_router(state, "https://app.tarvex.dev"));
    // The captures live in the closure, not in the coroutine's frame, so the handler must outlive
    // every awaitable it returns.
    return [inner, state](http::Request& req) -> boost::asio::awaitable<http::Response> {
        // Only the authorization header counts here. A secret sent as the sub-protocol is weighed
        // in unauthenticated_answer_fault, and only for socket upgrades.
        const bool authorized = header_is(req, "authorization", secret);
        const std::size_t sessions_before = session_count(state);
        // A copy: the router fills in the path parameters.
        const http::Request sent = req;
        http::Response res;
        try {
            res = co_await (*inner)(req);
        } catch (const std::exception& e) {
            finding(std::string("a handler threw: ") + e.what());
        }
        if (!authorized) {
            if (auto fault = unauthenticated_answer_fault(sent, res))
                finding(*fault);
            // Catches a side effect behind an answer that looks like a proper refusal.
            if (session_count(state) != sessions_before)
                finding("a request without the secret made a session");
        }
        co_return res;
    };
}

std::uint16_t loopback_server() {
    // The first call starts the server, and later calls return the same port, so all inputs of a
    // process share one server.
    static const std::uint16_t port = [] {
        // Port 0 lets the system choose a free port, which is read back from the acceptor below.
        auto listener = http::bind_listener(platform::runtime_executor(), "127.0.0.1", 0);
        if (!listener)
            finding("cannot listen on 127.0.0.1: " + listener.error());
        auto shared = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*listener));
        const std::uint16_t p = shared->local_endpoint().port();
        boost::asio::co_spawn(
            shared->get_executor(),
            [shared, h = checked_router(fixture().state)]() -> boost::asio::awaitable<void> {
                // The acceptor is passed on by reference; the shared pointer in the closure, which
                // co_spawn keeps until the coroutine ends, holds it alive.
                co_await http::serve(*shared, h);
            },
            boost::asio::detached);
        return p;
    }();
    return port;
}

namespace {

int connect_to(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Each connection is half-closed by the client first and so waits out its time-wait on
    // this side: taking turns among 250 local addresses gives them 250 times the ports. Out
    // of ports all the same (other programs on the machine) passes.
    static unsigned turn = 0;
    for (int attempt = 0;; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            finding(std::string("cannot make a socket: ") + std::strerror(errno));
        const int late = 1; // the port chosen at the connect, for this peer
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + turn++ % 250);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // Only a shortage of ports is retried, each time with a new socket and the next address.
        // 3000 pauses of 10 ms make about 30 s before giving up.
        if ((err != EADDRNOTAVAIL && err != EADDRINUSE) || attempt == 3000)
            finding(std::string("cannot connect to the server: ") + std::strerror(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string exchange(std::uint16_t port, std::string_view bytes) {
    const int fd = connect_to(port);

    // Reading while writing: a server that answers as it reads must never wait on us.
    using clock = std::chrono::steady_clock;
    // One deadline for the whole exchange, sending included; it is not extended when data arrives.
    const auto deadline = clock::now() + std::chrono::seconds(30);
    std::string received;
    std::size_t sent = 0;
    bool writing = true;
    for (;;) {
        // Tested before polling, so empty input half-closes at once.
        if (writing && sent == bytes.size()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        // POLLOUT is asked for only while bytes remain: a writable socket would otherwise make
        // poll return immediately, and the loop would spin.
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            finding("the server kept a connection open 30 s after the client's end");
        // After EINTR, revents is still the zero set above, so both branches are skipped and the
        // loop polls again with the time left.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            finding("poll failed");
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would
            // kill the process. MSG_DONTWAIT keeps a full send buffer from stopping the reads
            // below.
            ssize_t n =
                ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                writing = false; // the server has gone: what it sent is still to read
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[16384];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // The server's close and a hard error such as a reset both end the exchange normally,
            // with whatever had arrived. EAGAIN and EINTR go round again.
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }
    ::close(fd);
    return received;
}

} // namespace tarvex::fuzz
