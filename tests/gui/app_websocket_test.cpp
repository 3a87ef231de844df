// The page's WebSocket client, from the dashboard page of the real application: echo of
// text and binary against a local server, the page's sub-protocols and headers, pings, the
// close in order after the messages, sends after the close, a refused upgrade, a peer that
// vanishes, bad arguments, and a whole terminal session against the local command server.
#include "support/launch.hpp"
#include "support/loopback.hpp"
#include "support/page_call.hpp"
#include "support/ws_echo.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex::test {
namespace {

using nlohmann::json;

// window.open(url, options) opens window.sockets[name]; every message lands in
// window.got[name], bytes as {type, bytes: [...], u8: true}.
const char* page = R"(<title>Dashboard</title><script>
window.sockets = {};
window.got = {};
window.open_ws = async function (name, url, options) {
  window.got[name] = [];
  try {
    window.sockets[name] = await window.__DESKTOP__.websocket.connect(url, options, function (m) {
      if (m.data instanceof Uint8Array)
        window.got[name].push({type: m.type, bytes: Array.from(m.data), u8: true});
      else
        window.got[name].push(m);
    });
    return 'open';
  } catch (e) { return 'error: ' + (e && e.message); }
};
window.send_ws = async function (name, message) {
  try { return {value: await window.sockets[name].send(message)}; }
  catch (e) { return {error: String(e && e.message)}; }
};
window.close_ws = async function (name, code, reason) {
  try { return {value: await window.sockets[name].close(code, reason)}; }
  catch (e) { return {error: String(e && e.message)}; }
};
window.count = function (name) { return (window.got[name] || []).length; };
</script>)";

struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    // The page is registered before the launch, so it is there when the application first asks for
    // it. The last wait makes sure the page's script has run, since tests call its functions
    // straight away.
    explicit Dashboard(GuiApp::Env env = {}) {
        server.page("/", page);
        app = launch_app(server, home, std::move(env));
        EXPECT_TRUE(wait_for_main(*app));
        EXPECT_TRUE(until([&] { return value("typeof window.open_ws") == "function"; }));
    }
    // The expression becomes the operand of a return statement and may use await, so the caller
    // gets the settled result rather than a promise.
    json value(const std::string& expression) {
        return app->value("main", "return " + expression + ";");
    }
    // When left out, options is a null json, because empty braces build the default value, and it
    // reaches the page as undefined. The answer is "open", or "error: " followed by the
    // rejection's message.
    json open(const std::string& name, const std::string& url, const json& options = {}) {
        return value("await window.open_ws(" + json(name).dump() + ", " + json(url).dump() + ", " +
                     (options.is_null() ? "undefined" : options.dump()) + ")");
    }
    // Unlike name, message_js is pasted in as JavaScript source. Text therefore carries its own
    // quotes, as in "'last'", and a test can equally pass a typed array or an expression.
    json send(const std::string& name, const std::string& message_js) {
        return value("await window.send_ws(" + json(name).dump() + ", " + message_js + ")");
    }
    // An answer that is no number becomes -1, so wait_count goes on polling where get<int> would
    // throw.
    int count(const std::string& name) {
        auto n = value("window.count(" + json(name).dump() + ")");
        return n.is_number() ? n.get<int>() : -1;
    }
    json got(const std::string& name) { return value("window.got[" + json(name).dump() + "]"); }
    // This succeeds at n or more, so a surplus message does not fail it; a test that must rule one
    // out checks count as well.
    bool wait_count(const std::string& name, int n) {
        return until([&] { return count(name) >= n; });
    }
};

// The echo server's first message on a connection is JSON text telling what it saw in the upgrade,
// so echoes start at index 1. A message of another type gives null, which matches no expected
// greeting.
json hello_of(const json& message) {
    return message["type"] == "Text" ? json::parse(message["data"].get<std::string>()) : json();
}

TEST(WebSocket, TextAndBinaryEchoInOrderWithProtocolsAndHeaders) {
    WsEcho echo;
    Dashboard d;
    // The json braces differ in meaning: {"one", "two"} becomes an array, while {{"X-Test",
    // "hello"}} becomes an object, because its element is a pair led by a string.
    ASSERT_EQ(d.open("a", echo.url("/echo?x=1"),
                     {{"protocols", {"one", "two"}}, {"headers", {{"X-Test", "hello"}}}}),
              "open");
    ASSERT_TRUE(d.wait_count("a", 1));
    EXPECT_EQ(hello_of(d.got("a")[0]),
              json({{"protocol", "one, two"}, {"header", "hello"}, {"path", "/echo?x=1"}}));

    // A send resolves to null and its echo arrives separately through the message callback. The
    // greeting and four echoes make the five messages waited for below.
    EXPECT_EQ(d.send("a", "'héllo ✓'"), json({{"value", nullptr}}));
    EXPECT_EQ(d.send("a", "new Uint8Array([0, 1, 127, 128, 255])"), json({{"value", nullptr}}));
    // A bare ArrayBuffer is accepted as binary too, and a message without any bytes must still
    // come back as a message.
    EXPECT_EQ(d.send("a", "new Uint8Array([]).buffer"), json({{"value", nullptr}}));
    EXPECT_EQ(d.send("a", "''"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 5));
    auto got = d.got("a");
    EXPECT_EQ(got[1], json({{"type", "Text"}, {"data", "héllo ✓"}}));
    EXPECT_EQ(got[2], json({{"type", "Binary"}, {"bytes", {0, 1, 127, 128, 255}}, {"u8", true}}));
    // The empty list is spelled json::array() because empty braces would mean null here.
    EXPECT_EQ(got[3], json({{"type", "Binary"}, {"bytes", json::array()}, {"u8", true}}));
    EXPECT_EQ(got[4], json({{"type", "Text"}, {"data", ""}}));

    // Headers as pairs, and no sub-protocol offered.
    ASSERT_EQ(d.open("b", echo.url("/"), {{"headers", {{"X-Test", "pairs"}}}}), "open");
    ASSERT_TRUE(d.wait_count("b", 1));
    EXPECT_EQ(hello_of(d.got("b")[0]),
              json({{"protocol", ""}, {"header", "pairs"}, {"path", "/"}}));
    // This call is written in JavaScript because the same nested braces in C++ would build an
    // object, not a list of pairs.
    ASSERT_EQ(d.value("await window.open_ws('c', " + json(echo.url("/")).dump() +
                      ", {headers: [['X-Test', 'array']]})"),
              "open");
    ASSERT_TRUE(d.wait_count("c", 1));
    EXPECT_EQ(hello_of(d.got("c")[0])["header"], "array");
}

TEST(WebSocket, AStreamArrivesWholeAndInOrder) {
    WsEcho echo;
    Dashboard d;
    ASSERT_EQ(d.open("a", echo.url("/")), "open");
    ASSERT_TRUE(d.wait_count("a", 1));
    // Many sends at once, without waiting for each, then one large message.
    constexpr int burst = 500;
    // Promise.all rejects if one send does, so getting the length 500 back proves that all the
    // sends were accepted.
    ASSERT_EQ(d.value("(await Promise.all(Array.from({length: " + std::to_string(burst) +
                      "}, (_, i) => window.sockets.a.send('m' + i)))).length"),
              burst);
    ASSERT_EQ(d.send("a", "'x'.repeat(1 << 20)"), json({{"value", nullptr}}));
    // The total is 502: the greeting at index 0, m0 to m499 at 1 to 500, and the large message at
    // 501.
    ASSERT_TRUE(d.wait_count("a", burst + 2));
    // The comparison runs on the page, so the messages need not travel back to the test. It relies
    // on the asserted count above, since every() is true for an empty slice.
    ASSERT_EQ(d.value("window.got.a.slice(1, " + std::to_string(burst + 1) +
                      ").every((m, i) => m.type === 'Text' && m.data === 'm' + i)"),
              true);
    EXPECT_EQ(d.value("window.got.a[" + std::to_string(burst + 1) + "].data.length"), 1 << 20);
    // A burst larger than one evaluation carries: split between evaluations, still whole
    // and in order.
    constexpr int big = 48;
    // These are 48 messages of 65,536 letters, 3,145,728 in all, each led by its number so that a
    // swapped pair would show.
    ASSERT_EQ(d.value("(await Promise.all(Array.from({length: " + std::to_string(big) +
                      "}, (_, i) => window.sockets.a.send(i + ':' + 'y'.repeat(65536))))).length"),
              big);
    ASSERT_TRUE(d.wait_count("a", burst + 2 + big));
    // Index 502 is the first message after the large one, so i starts at 0 there just as it did
    // when sending.
    EXPECT_EQ(d.value("window.got.a.slice(" + std::to_string(burst + 2) +
                      ").every((m, i) => m.data === i + ':' + 'y'.repeat(65536))"),
              true);
}

TEST(WebSocket, BinaryOfEveryByteValueAndLengthComesBackExactly) {
    WsEcho echo;
    Dashboard d;
    ASSERT_EQ(d.open("a", echo.url("/")), "open");
    ASSERT_TRUE(d.wait_count("a", 1));
    // Lengths 0 to 9 cover every remainder of the encoding's three-byte groups.
    const std::string messages = "[...Array.from({length: 10}, (_, n) => Uint8Array.from("
                                 "{length: n}, (_, i) => 255 - i * 37 % 256)), "
                                 "Uint8Array.from({length: 256}, (_, i) => i), "
                                 "Uint8Array.from({length: 70000}, (_, i) => i * 7 % 256)]";
    ASSERT_EQ(
        d.value("(await Promise.all(" + messages + ".map(m => window.sockets.a.send(m)))).length"),
        12);
    // Thirteen is the greeting plus the twelve echoes.
    ASSERT_TRUE(d.wait_count("a", 13));
    // The slice drops the greeting, which lines message k up with sent[k]. Lengths are compared
    // before bytes, because every() over a shortened message would pass on the bytes it has.
    EXPECT_EQ(d.value("(() => { const sent = " + messages +
                      "; return window.got.a.slice(1).every((m, k) => m.type === 'Binary' && "
                      "m.u8 && m.bytes.length === sent[k].length && "
                      "m.bytes.every((b, i) => b === sent[k][i])); })()"),
              true);
}

TEST(WebSocket, CloseIsDeliveredAfterTheMessagesAndLaterSendsAreRejected) {
    WsEcho echo;
    Dashboard d;
    // The peer closes.
    ASSERT_EQ(d.open("a", echo.url("/")), "open");
    EXPECT_EQ(d.send("a", "'last'"), json({{"value", nullptr}}));
    // The text 'close' is an order to the echo server and is not echoed: it answers with a close
    // of code 4000 and reason "bye". The third message is therefore the Close itself, behind the
    // echo of 'last'.
    EXPECT_EQ(d.send("a", "'close'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 3));
    auto got = d.got("a");
    EXPECT_EQ(got[1], json({{"type", "Text"}, {"data", "last"}}));
    EXPECT_EQ(got[2], json({{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}));
    // By now the page has seen the Close, so the rejection is certain and does not depend on
    // timing.
    EXPECT_EQ(d.send("a", "'again'"), json({{"error", "WebSocket connection is closed"}}));

    // The page closes, with a code and without.
    ASSERT_EQ(d.open("b", echo.url("/")), "open");
    ASSERT_TRUE(d.wait_count("b", 1));
    EXPECT_EQ(d.value("await window.close_ws('b', 1000, 'done')"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("b", 2));
    // What the page gets is the peer's answering close, which here repeats the code only.
    EXPECT_EQ(d.got("b")[1], json({{"type", "Close"}, {"data", {{"code", 1000}, {"reason", ""}}}}));
    EXPECT_EQ(d.send("b", "'again'"), json({{"error", "WebSocket connection is closed"}}));
    // A second close is rejected with the same words as a late send.
    EXPECT_EQ(d.value("await window.close_ws('b')"),
              json({{"error", "WebSocket connection is closed"}}));

    ASSERT_EQ(d.open("c", echo.url("/")), "open");
    ASSERT_TRUE(d.wait_count("c", 1));
    EXPECT_EQ(d.value("await window.close_ws('c')"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("c", 2));
    EXPECT_EQ(d.got("c")[1]["type"], "Close");
    // The wait above accepts two or more, so this exact count checks that no second Close has
    // turned up.
    EXPECT_EQ(d.count("c"), 2);

    // The peer vanishes without a close: the page still hears of it.
    ASSERT_EQ(d.open("v", echo.url("/")), "open");
    EXPECT_EQ(d.send("v", "'vanish'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("v", 2));
    // With no close frame there is neither code nor reason to report, so data is null rather than
    // an object.
    EXPECT_EQ(d.got("v")[1], json({{"type", "Close"}, {"data", nullptr}}));
    EXPECT_EQ(d.send("v", "'again'"), json({{"error", "WebSocket connection is closed"}}));
}

TEST(WebSocket, PingsAndPongs) {
    WsEcho echo;
    Dashboard d;
    ASSERT_EQ(d.open("a", echo.url("/")), "open");
    ASSERT_TRUE(d.wait_count("a", 1));
    // On the text 'ping' the server sends a ping whose payload is the letter p, then the text
    // "pinged". With the greeting that makes three.
    EXPECT_EQ(d.send("a", "'ping'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 3));
    auto got = d.got("a");
    // A char in json is stored as a number, so {'p'} is the array [112] and matches the byte list
    // the page recorded.
    EXPECT_EQ(got[1], json({{"type", "Ping"}, {"bytes", {'p'}}, {"u8", true}}));
    EXPECT_EQ(got[2], json({{"type", "Text"}, {"data", "pinged"}}));
    // The page pings; the server's automatic pong comes back to it.
    EXPECT_EQ(d.send("a", "{type: 'Ping', data: new Uint8Array([7, 8])}"),
              json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 4));
    EXPECT_EQ(d.got("a")[3], json({{"type", "Pong"}, {"bytes", {7, 8}}, {"u8", true}}));
    // An unasked pong is allowed and changes nothing.
    EXPECT_EQ(d.send("a", "{type: 'Pong', data: [1]}"), json({{"value", nullptr}}));
    EXPECT_EQ(d.send("a", "'after'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 5));
    // The echo of 'after' sits directly behind the earlier Pong, which shows that the page's own
    // pong brought no message back.
    EXPECT_EQ(d.got("a")[4], json({{"type", "Text"}, {"data", "after"}}));
}

TEST(WebSocket, RefusalsAndBadInputAreClearRejections) {
    WsEcho echo;
    Dashboard d;
    EXPECT_EQ(d.open("r", echo.url("/refuse")),
              "error: WebSocket upgrade refused: HTTP 403 Forbidden");
    // A port nobody listens on: the echo server's own port once it has gone.
    std::string gone;
    {
        // The inner scope destroys this server before the connect below, leaving an address that
        // was valid a moment ago.
        WsEcho other;
        gone = other.url("/");
    }
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts that way. What
    // follows the prefix is left open, as it is the system's wording.
    EXPECT_EQ(d.open("g", gone).get<std::string>().rfind("error: WebSocket connection failed: ", 0),
              0u);
    EXPECT_EQ(d.open("h", "http://127.0.0.1:1/"),
              "error: Invalid WebSocket address: http://127.0.0.1:1/");
    EXPECT_EQ(d.open("w", "wss://127.0.0.1:1/")
                  .get<std::string>()
                  .rfind("error: WebSocket connection failed: ", 0),
              0u);
    EXPECT_EQ(d.open("x", "not an address"), "error: Invalid WebSocket address: not an address");
    // A space cannot be part of a sub-protocol token, so the name is refused before an upgrade
    // request could carry it.
    EXPECT_EQ(d.open("p", echo.url("/"), {{"protocols", {"a b"}}}),
              "error: Invalid argument config.protocols for command connect: expected "
              "sub-protocol tokens");
    // A line break inside a value would start a further header line in the upgrade request, so the
    // whole set of headers is refused.
    EXPECT_EQ(d.open("q", echo.url("/"), {{"headers", {{"X-Test", "a\r\nX-Evil: 1"}}}}),
              "error: Invalid argument config.headers for command connect: expected string "
              "names and values");

    const json bad_message = {{"error", "Invalid argument message for command send: expected "
                                        "{type: \"Text\"|\"Binary\"|\"Ping\"|\"Pong\"|"
                                        "\"Close\", data}"}};
    ASSERT_EQ(d.open("a", echo.url("/")), "open");
    // The raw commands below address a connection by this number, so the bad messages are aimed at
    // a live connection and fail for their content alone.
    auto id = d.value("window.sockets.a.id");
    ASSERT_TRUE(id.is_number());
    // Arguments for a command called directly, past the page's connect and send helpers, with the
    // whole answer expected.
    struct Case {
        json args;
        json result;
    };
    // One thing is wrong in each row: the first lacks onMessage but has a good url, the second has
    // a good onMessage but a number for url.
    const std::vector<Case> cases = {
        {{{"url", echo.url("/")}},
         {{"error", "Invalid argument onMessage for command "
                    "plugin:websocket|connect: expected a positive "
                    "integer id"}}},
        {{{"url", 5}, {"onMessage", 1}},
         {{"error", "Invalid argument url for command "
                    "plugin:websocket|connect: expected a "
                    "string"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.app->value("main", page_call("plugin:websocket|connect", c.args)), c.result)
            << c.args.dump();
    // The rows sit at the edges of what is allowed: 256 is one more than a byte holds, 126 bytes
    // is one more than a control frame may carry, and close code 1005 is reserved and must not be
    // sent. The last two rows have a good message and a bad id.
    const std::vector<Case> send_cases = {
        {{{"id", id}, {"message", "text"}}, bad_message},
        {{{"id", id}, {"message", {{"type", "Text"}, {"data", 5}}}}, bad_message},
        {{{"id", id}, {"message", {{"type", "Binary"}, {"data", {1, 256}}}}}, bad_message},
        {{{"id", id}, {"message", {{"type", "Binary"}, {"data", "abc"}}}}, bad_message},
        {{{"id", id}, {"message", {{"type", "Ping"}, {"data", std::vector<int>(126, 0)}}}},
         bad_message},
        {{{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", 1005}}}}}}, bad_message},
        {{{"id", id}, {"message", {{"type", "Shout"}, {"data", "x"}}}}, bad_message},
        {{{"id", 999999}, {"message", {{"type", "Text"}, {"data", "x"}}}},
         {{"error", "WebSocket connection 999999 not found"}}},
        {{{"id", "one"}, {"message", {{"type", "Text"}, {"data", "x"}}}},
         {{"error", "Invalid argument id for command plugin:websocket|send: expected a positive "
                    "integer id"}}},
    };
    for (const auto& c : send_cases)
        EXPECT_EQ(d.app->value("main", page_call("plugin:websocket|send", c.args)), c.result)
            << c.args.dump();
    // The connection is still good after all that.
    EXPECT_EQ(d.send("a", "'still'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 2));
    // Index 1 follows the greeting directly, so none of the refused messages was echoed before
    // this one.
    EXPECT_EQ(d.got("a")[1], json({{"type", "Text"}, {"data", "still"}}));
}

TEST(WebSocket, SecureConnectionsEchoAndCheckTheCertificate) {
    TempDir certificates;
    // The certificate has to exist before the application starts, because its file name is handed
    // over in the environment at launch.
    auto trusted = make_test_certificate(certificates.path().string());
    WsEcho echo(trusted);
    TempDir elsewhere;
    WsEcho stranger(make_test_certificate(elsewhere.path().string()));
    // The system's trust store stands aside for the test's own certificate.
    Dashboard d({{"SSL_CERT_FILE", trusted.certificate_file}});

    ASSERT_EQ(d.open("a", echo.url("/secure"), {{"protocols", {"secret"}}}), "open");
    ASSERT_TRUE(d.wait_count("a", 1));
    EXPECT_EQ(hello_of(d.got("a")[0]),
              json({{"protocol", "secret"}, {"header", ""}, {"path", "/secure"}}));
    EXPECT_EQ(d.send("a", "'over tls'"), json({{"value", nullptr}}));
    EXPECT_EQ(d.send("a", "new Uint8Array([0, 255, 10])"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 3));
    EXPECT_EQ(d.got("a")[1], json({{"type", "Text"}, {"data", "over tls"}}));
    EXPECT_EQ(d.got("a")[2], json({{"type", "Binary"}, {"bytes", {0, 255, 10}}, {"u8", true}}));
    EXPECT_EQ(d.send("a", "'close'"), json({{"value", nullptr}}));
    ASSERT_TRUE(d.wait_count("a", 4));
    EXPECT_EQ(d.got("a")[3],
              json({{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}));

    struct Refused {
        std::string url, why;
    };
    // Both servers speak TLS and would accept a connection, so a failure here comes from the
    // client's check of the certificate.
    const std::vector<Refused> refused = {
        // The same server by its address: the certificate names localhost only.
        {"wss://127.0.0.1:" + std::to_string(echo.port()) + "/", "wrong name"},
        {stranger.url("/"), "certificate nobody trusts"},
    };
    for (const auto& r : refused) {
        auto result = d.open("r", r.url).get<std::string>();
        EXPECT_EQ(result.rfind("error: WebSocket connection failed: ", 0), 0u) << r.why;
        EXPECT_NE(result.find("certificate verify failed"), std::string::npos)
            << r.why << ": " << result;
    }
    EXPECT_TRUE(d.wait_count("a", 4));
}

TEST(WebSocket, ConnectionsCloseWhenTheirDocumentGoes) {
    WsEcho echo;
    Dashboard d;
    ASSERT_EQ(d.open("a", echo.url("/a")), "open");
    ASSERT_EQ(d.open("b", echo.url("/b")), "open");
    // The server counts connections on its own side, so the test waits for both to appear;
    // otherwise the zero expected after the reload could be a count taken too early.
    ASSERT_TRUE(until([&] { return echo.open_connections() == 2; }));
    // A reload is a new document: the old one's sockets must not linger on the native side.
    d.app->eval("main", "location.reload();");
    EXPECT_TRUE(until([&] { return echo.open_connections() == 0; }));
    // The reload also removes the page's helper functions, so they have to be defined again before
    // the next open.
    ASSERT_TRUE(until([&] { return d.value("typeof window.open_ws") == "function"; }));
    ASSERT_EQ(d.open("c", echo.url("/c")), "open");
    EXPECT_TRUE(until([&] { return echo.open_connections() == 1; }));
    EXPECT_TRUE(d.wait_count("c", 1)) << "the new document's socket works";
}

TEST(WebSocket, AConnectionStillUpgradingClosesWhenItsDocumentGoes) {
    // A peer that accepts the connection and never answers the upgrade.
    HeldPort listening;
    const int listener = listening.fd;
    std::string url = "ws://127.0.0.1:" + std::to_string(listening.port) + "/";

    Dashboard d;
    // This uses eval and not open, since the connect cannot finish while the peer stays silent and
    // awaiting it would hold up the test.
    d.app->eval("main", "window.open_ws('s', " + json(url).dump() + ");");
    pollfd waiting{listener, POLLIN, 0};
    // Waiting up to 30 seconds for a pending connection first keeps the accept below from blocking
    // for good if the page never connects.
    ASSERT_EQ(poll(&waiting, 1, 30000), 1);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    d.app->eval("main", "location.reload();");
    // The upgrade request may be read first; then the end of the stream must follow.
    char buf[4096];
    ssize_t n = 0;
    // Reads until the stream ends, fails, or stays quiet for 20 seconds. A clean end leaves n at
    // 0; an error leaves -1, and silence after the request leaves the positive size of the last
    // read.
    for (pollfd p{peer, POLLIN, 0}; poll(&p, 1, 20000) == 1;)
        if ((n = read(peer, buf, sizeof buf)) <= 0)
            break;
    EXPECT_EQ(n, 0) << "the connection was left open";
    close(peer);
}

TEST(WebSocket, AForeignPageIsRefusedBeforeAnythingIsSent) {
    WsEcho echo;
    Dashboard d;
    d.server.page("/foreign", "<title>Foreign</title>");
    d.app->navigate("main", d.server.foreign_url("/foreign"));
    ASSERT_TRUE(until([&] { return d.value("document.title") == "Foreign"; }));
    // One set of arguments serves both commands: connect would use url and onMessage, send would
    // use id and message.
    for (const char* command : {"plugin:websocket|connect", "plugin:websocket|send"})
        EXPECT_EQ(d.app->value(
                      "main", page_call(command, {{"url", echo.url("/")},
                                                  {"onMessage", 1},
                                                  {"id", 1},
                                                  {"message", {{"type", "Text"}, {"data", "x"}}}})),
                  refused(command));
    // The page's own helper meets the same refusal. Both outcomes are turned into strings, so a
    // connection that did open would show up as 'open'.
    EXPECT_EQ(d.value("await window.__DESKTOP__.websocket.connect(" + json(echo.url("/")).dump() +
                      ").then(() => 'open', e => e.message)"),
              "Command plugin:websocket|connect not allowed by ACL");
    EXPECT_EQ(echo.connections(), 0);
}

} // namespace
} // namespace tarvex::test
