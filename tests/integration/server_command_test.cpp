// Commands started through the server: arguments, configuration file, output, finish.
#include "server/command_handler.hpp"
#include "server_command_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(CommandRun, ArgumentsAndConfigurationFileForEveryCommandShape) {
    struct Case {
        std::string command;
        std::string body;
        std::vector<std::string> args; // "F" stands for the configuration file's path
        std::string config;            // its bytes as handed over; "" when there is none
    };
    const Case cases[] = {
        {"test", R"({"config":{"a":1}})", {"test"}, ""},
        {"init", "{}", {"init", "-p", "F", "--skipBanner"}, "[]"},
        {"init",
         R"({"includeSensitive":true,"config":{"a":1}})",
         {"init", "-p", "F", "--skipBanner", "--includeSensitive"},
         "[]"},
        {"init", R"({"includeSensitive":"true"})", {"init", "-p", "F", "--skipBanner"}, "[]"},
        {"init", "[1]", {"init", "-p", "F", "--skipBanner"}, "[]"},
        {"import",
         R"({"config":{"b":1,"a":[]},"type":"x_specific","resourceTypes":["x",5,"y"]})",
         {"import", "x", "y", "--updateExisting", "-p", "F"},
         "{\n  \"a\": [],\n  \"b\": 1\n}"},
        {"import",
         R"({"config":null,"type":"all","resourceTypes":["x"]})",
         {"import", "--updateExisting", "-p", "F"},
         "null"},
        {"import",
         R"({"config":"s","type":"_specific","resourceTypes":["only"]})",
         {"import", "only", "--updateExisting", "-p", "F"},
         "\"s\""},
        {"refresh",
         R"({"config":{},"type":"a_specific","resourceTypes":"r"})",
         {"refresh", "-p", "F"},
         "{}"},
        {"refresh",
         R"({"config":[],"type":"a_specific","resourceTypes":["r","--x y"]})",
         {"refresh", "r", "--x y", "-p", "F"},
         "[]"},
        {"refresh", R"({"config":1,"type":5,"resourceTypes":["r"]})", {"refresh", "-p", "F"}, "1"},
        {"plan",
         R"({"config":[1,{"k":"v\n\"q\""}]})",
         {"plan", "-p", "F"},
         "[\n  1,\n  {\n    \"k\": \"v\\n\\\"q\\\"\"\n  }\n]"},
        {"Test",
         R"({"config":{"deep":{"x":[{}]}}})",
         {"Test", "-p", "F"},
         "{\n  \"deep\": {\n    \"x\": [\n      {}\n    ]\n  }\n}"},
    };
    const std::regex file_shape(
        (work / "tmp").string() +
        R"(/tarvex-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/tarvex\.jsonc)");
    std::string session = new_session();
    for (const auto& c : cases) {
        std::filesystem::remove(work / "rec.config");
        auto r = start(c.command, session, c.body);
        ASSERT_EQ(r.status, 204u) << c.command << " " << c.body << ": " << r.body;
        auto finish = next_finish();
        ASSERT_TRUE(finish.is_object()) << c.command;
        EXPECT_EQ(finish["success"], true) << c.command;

        auto argv = recorded_argv();
        ASSERT_EQ(argv.size(), c.args.size()) << c.command << " " << c.body;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            if (c.args[i] == "F") {
                EXPECT_TRUE(std::regex_match(argv[i], file_shape)) << argv[i];
            } else {
                EXPECT_EQ(argv[i], c.args[i]) << c.command << " " << c.body << " arg " << i;
            }
        }
        EXPECT_EQ(std::filesystem::exists(work / "rec.config") ? read_file(work / "rec.config")
                                                               : "",
                  c.config)
            << c.command << " " << c.body;
        EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; }))
            << "directory left after " << c.command;
    }
}

TEST_F(CommandRun, CommandsNeedingConfigurationRefuseBodiesWithoutIt) {
    std::string session = new_session();
    for (const auto& [command, body] :
         std::vector<std::pair<std::string, std::string>>{{"plan", "{}"},
                                                          {"import", "[]"},
                                                          {"refresh", "\"config\""},
                                                          {"deploy", "null"},
                                                          {"import", R"({"Config":1})"}}) {
        auto r = start(command, session, body);
        EXPECT_EQ(r.status, 500u) << command << " " << body;
        EXPECT_EQ(r.body, "missing 'config' in body for command '" + command + "'");
    }
    EXPECT_EQ(temp_dirs_left(), 0u);
    EXPECT_FALSE(main->next(200ms)) << "nothing ran";
}

TEST_F(CommandRun, StartRefusals) {
    std::string session = new_session();
    struct Case {
        const char* name;
        std::string target, body, type;
        unsigned status;
        std::string body_prefix;
    };
    const Case cases[] = {
        {"unknown session", "/plan/nope/start", R"({"config":1})", "application/json", 404,
         "Session not found"},
        {"no content type", "/test/" + session + "/start", "{}", "", 415, "Expected request"},
        {"broken body", "/test/" + session + "/start", "{", "application/json", 400,
         "Failed to parse the request body as JSON"},
        {"missing body", "/terminal/" + session + "/start", "", "application/json", 400,
         "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix) << c.name;
    }

    // A session whose client's main socket has gone.
    main->close();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(server.state().main_connections->mutex);
        return server.state().main_connections->map.empty();
    }));
    auto r = start("plan", session, R"({"config":1})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Client not connected");
    EXPECT_EQ(temp_dirs_left(), 0u);
}

TEST_F(CommandRun, OutputArrivesWholeAndInOrderThenEndTextThenClose) {
    // A few MB of every byte value; the terminal turns each line feed into CR LF.
    std::string data;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<char>(x >> 24));
    }
    write_file(work / "print", data);
    setenv("FAKE_PRINT", (work / "print").c_str(), 1);
    std::string expected;
    for (char c : data)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);

    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_EQ(start("plan", session, R"({"config":{}})").status, 204u);
    auto out = drain(*ws);
    EXPECT_TRUE(out.closed);
    ASSERT_EQ(out.bytes.size(), expected.size());
    EXPECT_TRUE(out.bytes == expected) << "bytes differ";
    for (auto n : out.chunks)
        EXPECT_LE(n, 4096u);
    EXPECT_EQ(out.texts, std::vector<std::string>{end_text(0)});

    auto finish = next_finish();
    EXPECT_EQ(last_finish_text, R"({"data":{},"key":"finish:)" + session + R"(","success":true})");
}

TEST_F(CommandRun, ExitStatusMapsToCodeAndSuccess) {
    struct Case {
        const char* name;
        const char* exit_status;
        const char* signal;
        int code;
        bool success;
    };
    const Case cases[] = {{"status 0", "0", nullptr, 0, true},
                          {"status 3", "3", nullptr, 1, false},
                          {"killed", "0", "KILL", 1, false},
                          {"terminated", "0", "TERM", 1, false}};
    std::string session = new_session();
    for (const auto& c : cases) {
        setenv("FAKE_EXIT", c.exit_status, 1);
        if (c.signal)
            setenv("FAKE_SIGNAL", c.signal, 1);
        else
            unsetenv("FAKE_SIGNAL");
        auto ws = attach(session);
        ASSERT_EQ(start("test", session).status, 204u);
        auto out = drain(*ws);
        EXPECT_EQ(out.bytes, "") << c.name;
        EXPECT_EQ(out.texts, std::vector<std::string>{end_text(c.code)}) << c.name;
        EXPECT_TRUE(out.closed) << c.name;
        auto finish = next_finish();
        EXPECT_EQ(finish["success"], c.success) << c.name;
        EXPECT_EQ(finish["data"], json::object()) << c.name;
    }
}

TEST_F(CommandRun, FinishCarriesTheReadBackConfiguration) {
    const std::string rewritten = "{\n  \"name\": \"a \\\"b\\\" \\\\ c\"\n}\n\ttab \x01";
    write_file(work / "new", rewritten);
    write_file(work / "bad", "\xff\xfe not text");
    struct Case {
        const char* name;
        std::string command, body, write, exit_status;
        json data;
        bool success;
    };
    const Case cases[] = {
        {"init rewrites",
         "init",
         "{}",
         (work / "new").string(),
         "0",
         {{"updated", rewritten}},
         true},
        {"import untouched",
         "import",
         R"({"config":{"k":1}})",
         "",
         "0",
         {{"updated", "{\n  \"k\": 1\n}"}},
         true},
        {"refresh failing still reads back",
         "refresh",
         R"({"config":[]})",
         (work / "new").string(),
         "2",
         {{"updated", rewritten}},
         false},
        {"import deletes", "import", R"({"config":1})", "delete", "0", json::object(), true},
        {"import leaves bytes that are not text", "import", R"({"config":1})",
         (work / "bad").string(), "0", json::object(), true},
        {"no read-back for other names", "plan", R"({"config":1})", (work / "new").string(), "0",
         json::object(), true},
    };
    std::string session = new_session();
    for (const auto& c : cases) {
        if (c.write.empty())
            unsetenv("FAKE_WRITE");
        else
            setenv("FAKE_WRITE", c.write.c_str(), 1);
        setenv("FAKE_EXIT", c.exit_status.c_str(), 1);
        ASSERT_EQ(start(c.command, session, c.body).status, 204u) << c.name;
        auto finish = next_finish();
        EXPECT_EQ(finish["key"], "finish:" + session) << c.name;
        EXPECT_EQ(finish["data"], c.data) << c.name;
        EXPECT_EQ(finish["success"], c.success) << c.name;
        // The directory goes right after the finish message.
        EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; })) << c.name;
    }
    // Compact, keys in order, escapes standard.
    EXPECT_EQ(server::finish_message("s", true, std::string("q\"b\\n\n")),
              R"({"data":{"updated":"q\"b\\n\n"},"key":"finish:s","success":true})");
}

// A session socket spoken by hand, so that the test decides when the page reads.
struct HandSocket {
    int fd = -1;
    ~HandSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    bool read_exact(char* out, std::size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return false;
            ssize_t got = ::read(fd, out, n);
            if (got <= 0)
                return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // One unmasked frame from the server: opcode and payload; nullopt on failure.
    std::optional<std::pair<int, std::string>> frame() {
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2))
            return std::nullopt;
        std::uint64_t len = head[1] & 0x7f;
        const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            unsigned char ext[8];
            if (!read_exact(reinterpret_cast<char*>(ext), extra))
                return std::nullopt;
            len = 0;
            for (int i = 0; i < extra; ++i)
                len = len << 8 | ext[i];
        }
        std::string payload(len, '\0');
        if (!read_exact(payload.data(), len))
            return std::nullopt;
        return std::pair{head[0] & 0x0f, std::move(payload)};
    }
};

HandSocket open_hand_socket(std::uint16_t port, const std::string& session) {
    HandSocket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket keeps the kernel's own buffer sizes: a receive buffer below one loopback
    // segment lets the sender's window reopen only by its slow zero-window probes.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string upgrade = "GET /ws/session/" + session +
                                " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Protocol: " +
                                test_secret + "\r\n\r\n";
    EXPECT_EQ(::write(s.fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && s.read_exact(&c, 1))
        head += c;
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    return s;
}

TEST_F(CommandRun, APageThatStopsReadingHoldsUpTheProgramAndLosesNothing) {
    // Far more output than the socket buffers hold.
    std::string data;
    for (int i = 0; data.size() < 24u * 1024 * 1024; ++i)
        data += "line " + std::to_string(i) + " of a flood of output\n";
    write_file(work / "print", data);
    setenv("FAKE_PRINT", (work / "print").c_str(), 1);
    std::string expected;
    for (char c : data)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);

    std::string session = new_session();
    HandSocket page = open_hand_socket(server.port(), session);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(server.state().sessions->mutex);
        return server.state().sessions->map.at(session).ws_tx.has_value();
    }));
    ASSERT_EQ(start("plan", session, R"({"config":{}})").status, 204u);

    // While the page reads nothing the program waits, and little output waits in the server.
    std::size_t most = 0;
    for (auto end = std::chrono::steady_clock::now() + 1500ms;
         std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(server.state().sessions->mutex);
        most = std::max(most, server.state().sessions->map.at(session).ws_tx->queued());
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 256u);
    EXPECT_FALSE(main->next(0ms)) << "the program finished while nobody read its output";

    // Once the page reads again, everything arrives, in order, then the end text and the close.
    std::string bytes;
    std::vector<std::string> texts;
    bool closed = false;
    while (auto f = page.frame()) {
        if (f->first == 0x2)
            bytes += f->second;
        else if (f->first == 0x1)
            texts.push_back(f->second);
        else if (f->first == 0x8) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected) << "bytes differ";
    EXPECT_EQ(texts, std::vector<std::string>{end_text(0)});
    EXPECT_EQ(next_finish()["success"], true);
}

TEST_F(CommandRun, AProgramThatCannotStartSendsNothingAndLeavesNothing) {
    TestServer broken("/nonexistent/tarvex");
    auto ws_main = WsClient::connect(broken.port(), "/ws", {test_secret});
    ASSERT_TRUE(ws_main);
    auto opened = ws_main->next();
    ASSERT_TRUE(opened);
    std::string id = json::parse(opened->data)["data"]["clientId"];
    auto created =
        http_request(broken.port(), "POST", "/session",
                     {{"authorization", test_secret}, {"content-type", "application/json"}},
                     json{{"clientId", id}}.dump());
    std::string session = json::parse(created.body)["sessionId"];
    auto ws = WsClient::connect(broken.port(), "/ws/session/" + session, {test_secret});
    ASSERT_TRUE(ws);

    testing::internal::CaptureStderr();
    auto r = http_request(broken.port(), "POST", "/plan/" + session + "/start",
                          {{"authorization", test_secret}, {"content-type", "application/json"}},
                          R"({"config":{}})");
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; }));
    EXPECT_FALSE(ws->next(300ms));
    EXPECT_FALSE(ws_main->next(0ms));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to spawn PTY command: No such file or directory"), std::string::npos)
        << err;
}

TEST_F(CommandRun, ChildEnvironmentFollowsThePathRules) {
    struct Case {
        const char* path; // nullptr: unset
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/local/bin", "/usr/local/bin"},
        {"/opt/x:/usr/local/bin/sub", "/opt/x:/usr/local/bin/sub"},
        {"/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin"},
        {nullptr, "/usr/local/bin:"},
        {"\xff/bin", "/usr/local/bin:"},
    };
    const std::string saved = std::getenv("PATH");
    for (const auto& c : cases) {
        if (c.path)
            setenv("PATH", c.path, 1);
        else
            unsetenv("PATH");
        std::map<std::string, std::string> env;
        for (auto& [k, v] : server::child_environment(false))
            env[k] = v;
        EXPECT_EQ(env["PATH"], c.expected) << (c.path ? c.path : "unset");
        EXPECT_EQ(env.count("PROMPT_EOL_MARK"), 0u);
    }
    setenv("PATH", saved.c_str(), 1);

    // What a real CLI run gets.
    setenv("PATH", ("/usr/bin:/bin:" + fixtures).c_str(), 1);
    std::string session = new_session();
    ASSERT_EQ(start("test", session).status, 204u);
    next_finish();
    setenv("PATH", saved.c_str(), 1);
    auto env = recorded_env();
    EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin:/bin:" + fixtures);
    EXPECT_EQ(env["TERM"], "xterm-color");
    EXPECT_EQ(env["FORCE_COLOR"], "1");
    EXPECT_EQ(env["HOME"], std::getenv("HOME"));
    EXPECT_EQ(env.count("PROMPT_EOL_MARK"), 0u);
    EXPECT_EQ(env["FAKE_RECORD"], (work / "rec").string()) << "our own environment is kept";
}

} // namespace
} // namespace tarvex::test
