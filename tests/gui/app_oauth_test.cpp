// The OAuth loopback listener, from the dashboard page of the real application, with real
// HTTP clients on loopback playing the browser: the redirect reaches the page as
// "oauth://url" and the browser gets its page, cancel, malformed and oversized requests,
// other methods and other users' requests that leave the listener waiting, a GET that is no
// address, idle and slow connections, offered ports, a reload, and a foreign page.
#include "support/http_client.hpp"
#include "support/launch.hpp"
#include "support/loopback.hpp"
#include "support/page_call.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace tarvex::test {
namespace {

using nlohmann::json;

// Plays both sides of an OAuth redirect: the dashboard page starts a listener through the
// application, and the test connects to the returned port as the browser would. The page
// subscribes to the two listener events and appends what it receives to window.events, in order of
// arrival. Its window.ready resolves once both subscriptions stand, and Dashboard waits for that,
// so an event cannot be missed by a listener started too early. Each test then checks three things
// against each other: the bytes the client got back, the events the page saw, and whether the port
// still accepts connections.
const char* page = R"(<title>Dashboard</title><script>
window.events = [];
window.ready = Promise.all(['oauth://url', 'oauth://invalid-url'].map(function (name) {
  return window.__DESKTOP__.event.listen(name, function (e) {
    window.events.push({event: e.event, payload: e.payload});
  });
})).then(function () { return true; });
</script>)";

// The probe is a real connection, closed again without a byte sent. Tests go on using a listener
// after probing it, so they also rely on such a connection not ending it.
bool refuses(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

// Members are destroyed in reverse order: the application goes before the home directory and the
// server it uses.
struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    // The checks are EXPECT because googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    Dashboard() {
        server.page("/", page);
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app));
        EXPECT_TRUE(until([&] { return value("await window.ready") == true; }));
    }
    // The text is placed after "return", so it must be a single expression; "await" works in it
    // too.
    json value(const std::string& expression) {
        return app->value("main", "return " + expression + ";");
    }
    // The answer is an object with either "value" or "error", which is what the tests compare
    // against.
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
    // The port of a new listener, or 0.
    std::uint16_t start(const json& args = json::object()) {
        // A failed start is recorded here without stopping the test, so callers check for 0 before
        // they use the port.
        auto r = call("plugin:oauth|start", args);
        EXPECT_TRUE(r.contains("value") && r["value"].is_number()) << r.dump();
        return r.contains("value") && r["value"].is_number() ? r["value"].get<std::uint16_t>() : 0;
    }
    json events() { return value("window.events"); }
    bool wait_events(std::size_t n) {
        // More than n events also satisfy the wait; callers compare the exact list or its size
        // afterwards to catch surplus ones. The array check covers a page that has no log to give.
        return until([&] {
            auto e = events();
            return e.is_array() && e.size() >= n;
        });
    }
};

std::string loopback_url(std::uint16_t port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
}

TEST(OAuth, TheRedirectReachesThePageAndTheBrowserGetsItsPage) {
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    // The payload must carry the target byte for byte: "%2F" must not turn into "/", nor "%20" or
    // "+" into a space.
    const std::string target = "/callback?code=4%2F0Ab-x_y&state=s%20t&scope=a+b";
    auto reply = http_request(port, "GET", target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("return to the application"), std::string::npos) << reply.body;
    ASSERT_TRUE(d.wait_events(1));
    EXPECT_EQ(d.events(),
              json::array({{{"event", "oauth://url"}, {"payload", loopback_url(port, target)}}}));

    // One request only: the port is closed and the listener is gone.
    EXPECT_TRUE(refuses(port));
    // A listener that has served its redirect is forgotten, so cancelling it gives the same error
    // as cancelling one twice.
    EXPECT_EQ(d.call("plugin:oauth|cancel", {{"port", port}}),
              json({{"error", "OAuth listener on port " + std::to_string(port) + " not found"}}));

    // The page's own text, shown as text.
    auto custom = d.start({{"config", {{"response", "<b>Signed in</b> & \"done\""}}}});
    reply = http_request(custom, "GET", "/");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_NE(reply.body.find("&lt;b&gt;Signed in&lt;/b&gt; &amp; &quot;done&quot;"),
              std::string::npos)
        << reply.body;
    // Not even part of the text may reach the browser as markup.
    EXPECT_EQ(reply.body.find("<b>"), std::string::npos);
    ASSERT_TRUE(d.wait_events(2));
    EXPECT_EQ(d.events()[1],
              json({{"event", "oauth://url"}, {"payload", loopback_url(custom, "/")}}));
    // wait_events accepts surplus events, so the exact count is checked apart.
    EXPECT_EQ(d.events().size(), 2u);
}

TEST(OAuth, CancelClosesThePortAndBadArgumentsAreClearRejections) {
    Dashboard d;
    // A null config is accepted like a missing one.
    auto port = d.start({{"config", nullptr}});
    ASSERT_NE(port, 0);
    EXPECT_FALSE(refuses(port));
    EXPECT_EQ(d.call("plugin:oauth|cancel", {{"port", port}}), json({{"value", nullptr}}));
    EXPECT_TRUE(refuses(port));
    EXPECT_EQ(d.call("plugin:oauth|cancel", {{"port", port}}),
              json({{"error", "OAuth listener on port " + std::to_string(port) + " not found"}}));

    const json bad_port = {{"error", "Invalid argument port for command plugin:oauth|cancel: "
                                     "expected a port number"}};
    // In turn: missing, a string, below the range, one above the highest port 65535, a fraction,
    // and negative. All must give the same message.
    for (const json& args : {json::object(), json({{"port", "1"}}), json({{"port", 0}}),
                             json({{"port", 65536}}), json({{"port", 1.5}}), json({{"port", -1}})})
        EXPECT_EQ(d.call("plugin:oauth|cancel", args), bad_port) << args.dump();

    const json bad_config = {{"error", "Invalid argument config for command plugin:oauth|start: "
                                       "expected {ports?: port numbers, response?: string}"}};
    // In turn: two values that are no object, ports that is no list, a port below and one above
    // the range, a port given as a string, and a response that is no string.
    for (const json& config :
         {json(5), json("x"), json({{"ports", 80}}), json({{"ports", {0}}}),
          json({{"ports", {70000}}}), json({{"ports", {"80"}}}), json({{"response", 5}})})
        EXPECT_EQ(d.call("plugin:oauth|start", {{"config", config}}), bad_config) << config.dump();
    // Neither a cancel nor a rejected call may send the page an event.
    EXPECT_EQ(d.events(), json::array());
}

TEST(OAuth, ABadRequestIsRefusedOnItsOwnAndTheListenerKeepsWaiting) {
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    struct Case {
        std::string bytes;
        std::string status_line;
    };
    // The 400 cases break the request line itself: no target, a space inside the target, another
    // protocol version, and a method with a character HTTP does not allow there. The 431 cases are
    // too long, once in the request line and once in a header.
    const std::vector<Case> cases = {
        {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /x HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"G(T /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /x HTTP/1.1\r\nX-Big: " + std::string(16400, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        auto got = raw_exchange(port, c.bytes, std::chrono::seconds(30));
        // Only the status line is compared. A connection closed without an answer gives an empty
        // string, which fails too.
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.bytes.substr(0, 40);
        EXPECT_FALSE(refuses(port)) << c.bytes.substr(0, 40);
    }
    EXPECT_EQ(d.events(), json::array());
    // The browser's redirect still decides the flow.
    EXPECT_EQ(http_request(port, "GET", "/callback?code=after").status, 200u);
    ASSERT_TRUE(d.wait_events(1));
    EXPECT_EQ(d.events(), json::array({{{"event", "oauth://url"},
                                        {"payload", loopback_url(port, "/callback?code=after")}}}));
    EXPECT_TRUE(refuses(port));
}

TEST(OAuth, AGetThatIsNoAddressEndsTheListenerWithInvalidUrl) {
    Dashboard d;
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // Here method and version are in order and only the target is wrong: empty, a full URL, with a
    // control character, or "*". In "\x01x" the escape ends before the second x, which is no hex
    // digit, so the bytes are 0x01 and "x".
    const std::vector<Case> cases = {
        {"GET  HTTP/1.1\r\n\r\n", "malformed request target"},
        {"GET http://evil.example/ HTTP/1.1\r\n\r\n", "malformed request target"},
        {"GET /\x01x HTTP/1.1\r\n\r\n", "malformed request target"},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "malformed request target"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Each case ends its listener, so each needs a new one.
        auto port = d.start();
        ASSERT_NE(port, 0);
        auto got = raw_exchange(port, c.bytes, std::chrono::seconds(30));
        EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request")
            << c.bytes.substr(0, 40);
        // The page's log keeps growing across the cases: case i adds event i, so i + 1 events are
        // awaited.
        ASSERT_TRUE(d.wait_events(i + 1));
        EXPECT_EQ(d.events()[i], json({{"event", "oauth://invalid-url"},
                                       {"payload", "Invalid redirect request: " + c.reason}}))
            << c.bytes.substr(0, 40);
        EXPECT_TRUE(refuses(port));
    }
    EXPECT_EQ(d.events().size(), cases.size());
}

// A user of the test's own, removed again at the end.
struct OtherUser {
    // The process id keeps test processes that run at the same time from using the same name.
    std::string name = "tarvex-test-" + std::to_string(::getpid());
    uid_t uid = 0;
    gid_t gid = 0;

    OtherUser() {
        // Removes a user left behind by an earlier run that had the same process id; usually there
        // is none, so failure is ignored.
        std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
        // Another test making its user at the same moment holds the lock for a while.
        for (int tries = 0; tries < 20; ++tries) {
            // Up to 20 tries half a second apart, so about ten seconds in all.
            if (std::system(("useradd -M -N -s /usr/sbin/nologin " + name).c_str()) == 0)
                break;
            std::this_thread::sleep_for(500ms);
        }
        const passwd* entry = ::getpwnam(name.c_str());
        EXPECT_NE(entry, nullptr) << "useradd " << name << " failed";
        // The entry lies in storage that later lookups may overwrite, so both ids are copied at
        // once. Without an entry uid stays 0, which the test refuses to go on with.
        if (entry)
            uid = entry->pw_uid, gid = entry->pw_gid;
    }
    ~OtherUser() { std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
};

// What a process running as that user gets back for the bytes it sends.
std::string exchange_as(uid_t uid, gid_t gid, std::uint16_t port, const std::string& bytes) {
    // The child sends the server's answer back to the parent through this pipe.
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    // Allocated before the fork: in the child, malloc could wait forever on a lock that another
    // thread held at that moment.
    std::vector<char> buffer(64 * 1024);
    pid_t child = ::fork();
    if (child == 0) {
        // Only calls a child of a threaded process may make.
        ::close(out[0]);
        ::alarm(60);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The extra groups are dropped so that none of root's remain.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        // Opened only after the change of user, so the socket belongs to that user.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::_exit(3);
        // Reads until the server closes the connection. The exit codes 2, 3 and 4 tell which step
        // failed; the parent prints the raw wait status, in which code 2 shows as 512.
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            if (::write(out[1], buffer.data(), static_cast<std::size_t>(n)) != n)
                ::_exit(4);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    // Ends when the last write end of the pipe is closed. The parent's own copy had to be closed
    // first, or this read would never see the end.
    for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;)
        got.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting comes after the reading: a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return got;
}

TEST(OAuth, AnotherUsersRequestIsRefusedAndTheListenerKeepsWaiting) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes a user of its own, which needs root";
    OtherUser other;
    // With uid 0 the requests would come from the test's own user, and the refusals would prove
    // nothing.
    ASSERT_NE(other.uid, 0u);
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    // A good redirect, a malformed request, and a GET that would end the listener if it came from
    // the right user. All must get 403, so the sender counts before the content does.
    for (const std::string bytes :
         {"GET /callback?code=stolen&state=s HTTP/1.1\r\nHost: x\r\n\r\n", "NONSENSE\r\n\r\n",
          "GET http://evil.example/ HTTP/1.1\r\n\r\n"}) {
        auto got = exchange_as(other.uid, other.gid, port, bytes);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 403 Forbidden") << bytes;
        EXPECT_FALSE(refuses(port)) << bytes;
    }
    EXPECT_EQ(d.events(), json::array());
    // The user's own browser.
    EXPECT_EQ(http_request(port, "GET", "/callback?code=mine").status, 200u);
    ASSERT_TRUE(d.wait_events(1));
    EXPECT_EQ(d.events(), json::array({{{"event", "oauth://url"},
                                        {"payload", loopback_url(port, "/callback?code=mine")}}}));
}

TEST(OAuth, OtherMethodsAreRefusedAndTheListenerKeepsWaiting) {
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    for (const char* method : {"POST", "HEAD", "PUT", "OPTIONS"}) {
        auto reply = http_request(port, method, "/callback?code=x");
        EXPECT_EQ(reply.status, 405u) << method;
        EXPECT_EQ(reply.header("allow"), "GET") << method;
    }
    auto reply = http_request(port, "GET", "/callback?code=after");
    EXPECT_EQ(reply.status, 200u);
    ASSERT_TRUE(d.wait_events(1));
    // The exact list shows that none of the refused methods produced an event, though they named a
    // callback address too.
    EXPECT_EQ(d.events(), json::array({{{"event", "oauth://url"},
                                        {"payload", loopback_url(port, "/callback?code=after")}}}));
}

TEST(OAuth, IdleAndSlowConnectionsAreDroppedWithoutEndingTheListener) {
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    // A connection that says nothing, and one that never finishes its head: both are
    // dropped without an answer after a while.
    auto idle = std::async(std::launch::async,
                           [&] { return raw_exchange(port, "", std::chrono::seconds(60)); });
    // The head lacks its closing blank line. Both exchanges run on threads of their own, so their
    // waits overlap; they read port by reference, so both must be finished before it is assigned
    // again below.
    auto slow = std::async(std::launch::async, [&] {
        return raw_exchange(port, "GET /callback?code=slow HTTP/1.1\r\nHost: x\r\n",
                            std::chrono::seconds(60));
    });
    EXPECT_EQ(idle.get(), "");
    EXPECT_EQ(slow.get(), "");
    EXPECT_EQ(d.events(), json::array());

    // A connection a browser opened ahead of need and left idle does not keep the redirect out, and
    // goes with the listener.
    int spare = connect_to(port);
    ASSERT_GE(spare, 0);
    auto reply = http_request(port, "GET", "/done");
    EXPECT_EQ(reply.status, 200u);
    char byte;
    // 0 is an orderly end of the stream; a read error would give -1.
    EXPECT_EQ(::read(spare, &byte, 1), 0) << "closed with the listener";
    ::close(spare);
    ASSERT_TRUE(d.wait_events(1));
    EXPECT_EQ(d.events()[0]["payload"], loopback_url(port, "/done"));

    // More waiting connections than a browser would open: the surplus is refused.
    port = d.start();
    std::vector<int> held;
    // Eight silent connections take up all the room, so the ninth is the one refused.
    for (int i = 0; i < 8; ++i)
        held.push_back(connect_to(port));
    auto surplus = raw_exchange(port, "GET /x HTTP/1.1\r\n\r\n", std::chrono::seconds(30));
    EXPECT_EQ(surplus.substr(0, surplus.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    for (int fd : held)
        ::close(fd);
    // Those that went make room again.
    EXPECT_TRUE(until([&] { return http_request(port, "GET", "/late").status == 200; }));
    ASSERT_TRUE(d.wait_events(2));
    EXPECT_EQ(d.events()[1]["payload"], loopback_url(port, "/late"));
}

TEST(OAuth, OfferedPortsAreTriedInOrder) {
    Dashboard d;
    HeldPort taken;
    std::uint16_t free_port = 0;
    {
        // The probe binds a port to learn its number and gives it up at the end of this scope,
        // before the listener tries it.
        HeldPort probe;
        free_port = probe.port;
    }
    // The first offered port is held by the test, so the second must be the one returned.
    EXPECT_EQ(d.start({{"config", {{"ports", {taken.port, free_port}}}}}), free_port);

    // Both taken now, one by the listener itself.
    auto all_taken =
        d.call("plugin:oauth|start", {{"config", {{"ports", {taken.port, free_port}}}}});
    // The message names each offered port with its own reason, in the order offered.
    EXPECT_EQ(all_taken,
              json({{"error", "Failed to start OAuth listener: no offered port could be bound (" +
                                  std::to_string(taken.port) + ": Address already in use, " +
                                  std::to_string(free_port) + ": Address already in use)"}}));

    // A flow on a fixed port can start again on it right after the last one ended.
    EXPECT_EQ(http_request(free_port, "GET", "/first").status, 200u);
    // The connection just served can linger on the port in TCP's TIME_WAIT state, which must not
    // keep the new listener from binding it.
    EXPECT_EQ(d.start({{"config", {{"ports", {free_port}}}}}), free_port);
    EXPECT_EQ(http_request(free_port, "GET", "/second").status, 200u);
    ASSERT_TRUE(d.wait_events(2));
    EXPECT_EQ(d.events()[1]["payload"], loopback_url(free_port, "/second"));
    // An empty list is the system's choice.
    EXPECT_NE(d.start({{"config", {{"ports", json::array()}}}}), 0);
}

TEST(OAuth, ListenersCloseWhenTheirDocumentGoes) {
    Dashboard d;
    auto a = d.start();
    auto b = d.start();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    d.app->eval("main", "location.reload();");
    // The page cancels neither listener; the reload alone has to close both.
    EXPECT_TRUE(until([&] { return refuses(a) && refuses(b); }));
    // The new document has to subscribe afresh before a listener starts, or its event would go
    // unheard.
    ASSERT_TRUE(until([&] { return d.value("await window.ready") == true; }));
    auto c = d.start();
    EXPECT_EQ(http_request(c, "GET", "/new").status, 200u);
    // The count starts from 1 again, as the reloaded page has a new, empty log.
    ASSERT_TRUE(d.wait_events(1));
    EXPECT_EQ(d.events(),
              json::array({{{"event", "oauth://url"}, {"payload", loopback_url(c, "/new")}}}));
}

TEST(OAuth, AForeignPageIsRefused) {
    Dashboard d;
    auto port = d.start();
    ASSERT_NE(port, 0);
    d.server.page("/foreign", "<title>Foreign</title>");
    d.app->navigate("main", d.server.foreign_url("/foreign"));
    // Until the new page is in place, calls would still run in the dashboard and be allowed.
    ASSERT_TRUE(until([&] { return d.value("document.title") == "Foreign"; }));
    EXPECT_EQ(d.call("plugin:oauth|start"), refused("plugin:oauth|start"));
    // The port is that of a listener the dashboard started, so the arguments are well formed and
    // the refusal can only be about the page.
    EXPECT_EQ(d.call("plugin:oauth|cancel", {{"port", port}}), refused("plugin:oauth|cancel"));
    EXPECT_EQ(d.call("plugin:event|listen", {{"event", "oauth://url"}, {"handler", 1}}),
              refused("plugin:event|listen"));
}

} // namespace
} // namespace tarvex::test
