// Commands started through the server: arguments, configuration file, output, finish.
#include "platform/pty.hpp"
#include "server/command_run.hpp"
#include "server_command_fixture.hpp"
#include "support/command_cases.hpp"
#include "support/hand_socket.hpp"
#include "support/loopback.hpp"
#include "support/readme.hpp"
#include "support/unremovable.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(CommandRun, ArgumentsAndConfigurationFileForEveryCommandShape) {
    // The directory name ends in a version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b, as in tarvex-0123abcd-4567-4abc-8def-0123456789ab.
    const std::regex file_shape(
        (work / "tmp").string() +
        R"(/tarvex-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/tarvex\.jsonc)");
    std::string session = new_session();
    for (const auto& c : command_cases) {
        // All shapes share one record path. Without this, a command that gets no configuration
        // file would be compared with the one recorded for the command before it.
        std::filesystem::remove(work / "rec.config");
        auto r = start(c.command, session, c.body);
        ASSERT_EQ(r.status, 204u) << c.command << " " << c.body << ": " << r.body;
        // The 204 only says that the run was accepted. The records are complete once the finish
        // message is here, so nothing is read from them earlier.
        auto finish = next_finish();
        ASSERT_TRUE(finish.is_object()) << c.command;
        EXPECT_EQ(finish["success"], true) << c.command;

        auto argv = recorded_argv();
        ASSERT_EQ(argv.size(), c.args.size()) << c.command << " " << c.body;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            // "F" in the table stands for the configuration file's path, which differs from run to
            // run and so is matched by shape.
            if (c.args[i] == "F") {
                EXPECT_TRUE(std::regex_match(argv[i], file_shape)) << argv[i];
            } else {
                EXPECT_EQ(argv[i], c.args[i]) << c.command << " " << c.body << " arg " << i;
            }
        }
        // No recorded file and an empty expectation count as equal, which is how the table marks
        // commands that get no configuration.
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
    for (const auto& [command, body] : config_refusal_cases) {
        auto r = start(command, session, body);
        EXPECT_EQ(r.status, 500u) << command << " " << body;
        EXPECT_EQ(r.body, "missing 'config' in body for command '" + command + "'");
    }
    // Checked without waiting: a refusal has to come before any directory is made, not clean one
    // up afterwards.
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
        return tarvex::test::on_runtime(
            [&] { return server.state().main_connections->map("test").empty(); });
    }));
    auto r = start("plan", session, R"({"config":1})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Client not connected");
    EXPECT_EQ(temp_dirs_left(), 0u);
}

TEST_F(CommandRun, OutputArrivesWholeAndInOrderThenEndTextThenClose) {
    // A few MB of every byte value; the terminal turns each line feed into CR LF.
    std::string data;
    // A linear congruential generator with a fixed seed, so each run of the test sends the same
    // bytes. The unsigned arithmetic wraps by definition.
    std::uint32_t x = 12345;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte has a period of at most 256.
        data.push_back(static_cast<char>(x >> 24));
    }
    const std::string expected = print_through_terminal(data);

    std::string session = new_session();
    // Attached before the start, so that the first bytes of output already have a receiver.
    auto ws = attach(session);
    ASSERT_EQ(start("plan", session, R"({"config":{}})").status, 204u);
    auto out = drain(*ws);
    EXPECT_TRUE(out.closed);
    // The size comes first as a short, readable failure. The bytes are then compared inside
    // EXPECT_TRUE, since EXPECT_EQ would print megabytes.
    ASSERT_EQ(out.bytes.size(), expected.size());
    EXPECT_TRUE(out.bytes == expected) << "bytes differ";
    // No binary message may carry more than 4096 bytes, however much output is waiting.
    for (auto n : out.chunks)
        EXPECT_LE(n, 4096u);
    EXPECT_EQ(out.texts, std::vector<std::string>{end_text(0)});

    auto finish = next_finish();
    // Compared as raw text, since a parsed value would hide the key order and any added spaces.
    EXPECT_EQ(last_finish_text, R"({"data":{},"key":"finish:)" + session + R"(","success":true})");
}

// The end text does not pass the program's status on: 3 is shown as 1, and so is a death by
// signal. Output stays empty, so the end text is all the page gets.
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
        // The environment outlives each case, so a signal set for one has to be removed for the
        // next.
        if (c.signal)
            setenv("FAKE_SIGNAL", c.signal, 1);
        else
            unsetenv("FAKE_SIGNAL");
        // The server closes the session socket at the end of a run, so each case attaches a new
        // one to the same session.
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

// For init, import and refresh the file is read again after the program ends, whatever its exit
// status, and sent as "updated". If the file is gone or is not text, data is an empty object and
// success still follows the exit status alone.
TEST_F(CommandRun, FinishCarriesTheReadBackConfiguration) {
    const std::string rewritten = "{\n  \"name\": \"a \\\"b\\\" \\\\ c\"\n}\n\ttab \x01";
    write_file(work / "new", rewritten);
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file cannot be put into a JSON
    // string.
    write_file(work / "bad", "\xff\xfe not text");
    struct Case {
        const char* name;
        std::string command, body, write, exit_status;
        json data;
        bool success;
    };
    // An empty write leaves the file as the server made it: the body {"config":{"k":1}} comes back
    // as {"k": 1} laid out with two-space indentation. The word "delete" makes the script remove
    // the file. The plan case rewrites its file too, which shows that the command name decides
    // about reading back.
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
        // An empty value is turned into an unset variable, so that a path from the case before
        // does not make the script write again.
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

// A directory that could not be removed at its run's end is not forgotten: the next run's
// end removes it, even a run with no directory of its own.
TEST_F(CommandRun, ADirectoryWhoseRemovalFailedGoesAtTheNextRunsEnd) {
    std::string session = new_session();
    auto ws = attach(session);
    setenv("FAKE_READ", "1", 1);
    ASSERT_EQ(start("plan", session, R"({"config":{"token":"s3cret"}})").status, 204u);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work / "rec.argv"); }));
    ASSERT_EQ(temp_dirs_left(), 1u);
    {
        Unremovable stuck(work / "tmp");
        if (!stuck.ok())
            GTEST_SKIP() << "the temporary directory cannot be made unremovable here";
        ASSERT_TRUE(ws->send_text("\n"));
        EXPECT_EQ(next_finish()["success"], true);
        // The removal came right before the finish went out.
        EXPECT_EQ(temp_dirs_left(), 1u) << "the removal did not fail";
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(temp_dirs_left(), 1u) << "removed before any run ended";

    unsetenv("FAKE_READ");
    ASSERT_EQ(start("test", session).status, 204u);
    EXPECT_EQ(next_finish()["success"], true);
    EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; }));
}

TEST_F(CommandRun, APageThatStopsReadingHoldsUpTheProgramAndLosesNothing) {
    // Far more output than the socket buffers hold.
    std::string data;
    for (int i = 0; data.size() < 24u * 1024 * 1024; ++i)
        data += "line " + std::to_string(i) + " of a flood of output\n";
    const std::string expected = print_through_terminal(data);

    std::string session = new_session();
    HandSocket page = open_hand_session_socket(server.port(), session);
    ASSERT_TRUE(eventually([&] { return session_queue(session).has_value(); }));
    ASSERT_EQ(start("plan", session, R"({"config":{}})").status, 204u);

    // While the page reads nothing the program waits, and little output waits in the server.
    std::size_t most = 0;
    for (auto end = std::chrono::steady_clock::now() + 1500ms;
         std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        tarvex::test::on_runtime([&] {
            most = std::max(most, server.state().sessions->map("test").at(session).ws_tx->queued());
        });
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, server::queue_high);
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

// A run held up by a full queue is woken by whatever ends that wait: a socket that takes the
// session over gets the rest of the output, every byte once and in order after what the first
// one got, and a socket that goes lets the run go on to its end with its output dropped.
TEST_F(CommandRun, APausedRunGoesOnWhenItsSocketIsReplacedOrGone) {
    std::string data;
    for (int i = 0; data.size() < 8u * 1024 * 1024; ++i)
        data += "line " + std::to_string(i) + " of a flood of output\n";
    const std::string expected = print_through_terminal(data);
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "gone");
        std::string session = new_session();
        HandSocket page = open_hand_session_socket(server.port(), session);
        ASSERT_TRUE(eventually([&] { return session_queue(session).has_value(); }));
        ASSERT_EQ(start("plan", session, R"({"config":{}})").status, 204u);
        ASSERT_TRUE(eventually([&] {
            return session_queue(session).value_or(0) >= server::queue_high;
        })) << "the queue never filled";
        EXPECT_FALSE(main->next(300ms)) << "the program finished while nobody read its output";

        if (replaced) {
            auto second = WsClient::connect(server.port(), "/ws/session/" + session, {test_secret});
            ASSERT_TRUE(second);
            auto rest = drain(*second);
            EXPECT_TRUE(rest.closed);
            EXPECT_EQ(rest.texts, std::vector<std::string>{end_text(0)});
            ASSERT_LT(rest.bytes.size(), expected.size());
            // What the first socket had queued when it was replaced is still its own.
            std::string first;
            while (first.size() + rest.bytes.size() < expected.size()) {
                auto f = page.frame();
                ASSERT_TRUE(f) << page.error << " after " << first.size() << " bytes";
                ASSERT_EQ(f->first, opcode_binary);
                first += f->second;
            }
            // Nothing more for the first socket but, perhaps, its end.
            pollfd more{page.fd, POLLIN, 0};
            if (::poll(&more, 1, 300) == 1) {
                auto f = page.frame();
                EXPECT_TRUE(!f || f->first == opcode_close) << "the first socket got more";
            }
            EXPECT_GT(first.size(), 0u);
            ASSERT_EQ(first.size() + rest.bytes.size(), expected.size());
            EXPECT_TRUE(first + rest.bytes == expected) << "bytes lost, repeated or out of order";
        } else {
            ::close(page.fd);
            page.fd = -1;
        }
        EXPECT_EQ(next_finish()["success"], true);
    }
}

// The page's terminal writes the end text, and a close right behind it could take the view
// down first: the close waits a tenth of a second, no less and not much more.
TEST_F(CommandRun, TheCloseFollowsTheEndTextAfterATenthOfASecond) {
    std::string session = new_session();
    for (const char* command : {"test", "init"}) {
        auto ws = attach(session);
        ASSERT_EQ(start(command, session).status, 204u) << command;
        std::optional<std::chrono::steady_clock::time_point> text_at;
        std::optional<WsEvent> e;
        while ((e = ws->next(30s)) && e->kind != WsEvent::Kind::Closed)
            if (e->kind == WsEvent::Kind::Text)
                text_at = e->at;
        ASSERT_TRUE(e) << command << ": no close";
        ASSERT_TRUE(text_at) << command << ": no end text";
        const auto gap = e->at - *text_at;
        EXPECT_GE(gap, 50ms) << command;
        EXPECT_LE(gap, 1s) << command;
        EXPECT_TRUE(next_finish().is_object()) << command;
    }
}

// A run that cannot start has had its 204: it ends as a failed run, so the page's terminal
// does not wait for ever, and the reason is in the terminal, ahead of the end text, and in
// the log, both naming the program.
TEST_F(CommandRun, AProgramThatCannotStartEndsLikeAFailedRunAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string cli_path;
        std::vector<std::pair<const char*, std::string>> env;
        std::string command;
        std::string reason; // as the terminal and the log give it, after the program's name
    };
    const std::string home = std::getenv("HOME");
    const std::string path = std::getenv("PATH");
    const Case cases[] = {
        {"a CLI path with nothing behind it",
         "/nonexistent/tarvex",
         {},
         "plan",
         "No such file or directory (os error 2)"},
        {"the bare name not on PATH",
         "tarvex",
         {{"PATH", "/usr/bin:/bin"}},
         "plan",
         "no program named tarvex on PATH"},
        {"HOME naming a missing directory",
         fixtures + "/fake-tarvex",
         {{"HOME", (work / "no-such-home").string()}},
         "init",
         "HOME " + (work / "no-such-home").string() +
             " cannot be entered: No such file or directory (os error 2)"},
        {"HOME naming a file",
         fixtures + "/fake-tarvex",
         {{"HOME", fixtures + "/fake-tarvex"}},
         "test",
         "HOME " + fixtures + "/fake-tarvex cannot be entered: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        TestServer broken(c.cli_path);
        auto ws_main = WsClient::connect(broken.port(), "/ws", {test_secret});
        ASSERT_TRUE(ws_main) << c.name;
        auto opened = ws_main->next();
        ASSERT_TRUE(opened) << c.name;
        std::string id = json::parse(opened->data)["data"]["clientId"];
        const Headers headers = {{"authorization", test_secret},
                                 {"content-type", "application/json"}};
        auto created =
            http_request(broken.port(), "POST", "/session", headers, json{{"clientId", id}}.dump());
        std::string session = json::parse(created.body)["sessionId"];
        auto ws = WsClient::connect(broken.port(), "/ws/session/" + session, {test_secret});
        ASSERT_TRUE(ws) << c.name;
        ASSERT_TRUE(eventually([&] {
            return tarvex::test::on_runtime(
                [&] { return broken.state().sessions->map("test").at(session).ws_tx.has_value(); });
        }));

        for (const auto& [k, v] : c.env)
            setenv(k, v.c_str(), 1);
        testing::internal::CaptureStderr();
        auto r = http_request(broken.port(), "POST", "/" + c.command + "/" + session + "/start",
                              headers, R"({"config":{"a":1}})");
        EXPECT_EQ(r.status, 204u) << c.name;
        auto out = drain(*ws);
        auto finish = ws_main->next(30s);
        std::string err = testing::internal::GetCapturedStderr();
        setenv("HOME", home.c_str(), 1);
        setenv("PATH", path.c_str(), 1);

        EXPECT_EQ(out.bytes, "Could not start " + c.cli_path + ": " + c.reason + "\r\n") << c.name;
        EXPECT_EQ(out.chunks.size(), 1u) << c.name;
        EXPECT_EQ(out.texts, std::vector<std::string>{end_text(1)}) << c.name;
        EXPECT_TRUE(out.closed) << c.name;
        ASSERT_TRUE(finish) << c.name;
        EXPECT_EQ(finish->data,
                  json({{"data", json::object()}, {"key", "finish:" + session}, {"success", false}})
                      .dump())
            << c.name;
        const std::string logged =
            "Failed to spawn PTY command: " + c.cli_path + ": " + c.reason + "\n";
        EXPECT_NE(err.find(logged), std::string::npos) << c.name << ": " << err;
        if (c.cli_path == "tarvex") {
            // The README quotes this case's two lines as they stand.
            const std::string readme = readme_text();
            EXPECT_NE(readme.find("`" + out.bytes.substr(0, out.bytes.size() - 2) + "`"),
                      std::string::npos)
                << out.bytes;
            EXPECT_NE(readme.find("`" + logged.substr(0, logged.size() - 1) + "`"),
                      std::string::npos)
                << logged;
        }
        EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; })) << c.name;
        EXPECT_FALSE(std::filesystem::exists(work / "rec.argv")) << c.name << ": it ran";
    }
}

// Sends a whole request on a connection of its own and reads the head of the answer.
std::string send_and_read_head(int fd, const std::string& request) {
    // send may take only part of the request, so the loop goes on from what was accepted. A
    // failure gives an empty string, which no status search matches.
    for (std::size_t done = 0; done < request.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole test process.
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return {};
        done += static_cast<std::size_t>(n);
    }
    std::string head;
    char c;
    // Reads one byte at a time to stop exactly after the blank line. A body stays unread and comes
    // ahead of the next head on the same connection, so callers search for the status and do not
    // expect it at the start.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

TEST_F(CommandRun, AStartWithoutDescriptorsEndsLikeAFailedRun) {
    std::string session = new_session();
    auto ws = attach(session);
    // The start travels on a connection made while descriptors were still there.
    int conn = connect_to(server.port());
    ASSERT_GE(conn, 0);
    const std::string auth = "authorization: " + test_secret + "\r\n";
    const std::string resize = "POST /resize/" + session + " HTTP/1.1\r\nhost: x\r\n" + auth +
                               "content-type: application/json\r\ncontent-length: 2\r\n\r\n[]";
    ASSERT_NE(send_and_read_head(conn, resize).find(" 422 "), std::string::npos);

    testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = conn;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;)
        filler.push_back(fd);
    const int dup_errno = errno;
    const std::string head = send_and_read_head(
        conn, "POST /test/" + session + "/start HTTP/1.1\r\nhost: x\r\n" + auth +
                  "content-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
    auto out = drain(*ws);
    auto finish = next_finish();
    for (int fd : filler)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ::close(conn);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(dup_errno, EMFILE);
    EXPECT_NE(head.find(" 204 "), std::string::npos) << head;
    EXPECT_EQ(out.bytes, "Could not start " + fixtures +
                             "/fake-tarvex: no terminal could be opened: Too many open files "
                             "(os error 24)\r\n");
    EXPECT_EQ(out.texts, std::vector<std::string>{end_text(1)});
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(finish["success"], false);
    EXPECT_NE(err.find("Failed to open PTY: Too many open files (os error 24)\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(work / "rec.argv")) << "it ran";
}

TEST_F(CommandRun, ChildEnvironmentFollowsThePathRules) {
    struct Case {
        const char* path; // nullptr: unset
        std::string expected;
    };
    // /usr/local/bin goes in front unless that text already occurs in PATH; even
    // /usr/local/bin/sub counts as an occurrence. An unset PATH and one that is not UTF-8 are both
    // taken as empty, which leaves the colon at the end.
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
    // The child's environment may be built after the 204, so PATH is put back only when the run
    // has finished.
    next_finish();
    setenv("PATH", saved.c_str(), 1);
    auto env = recorded_env();
    EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin:/bin:" + fixtures);
    EXPECT_EQ(env["TERM"], "xterm-color");
    EXPECT_EQ(env["FORCE_COLOR"], "1");
    // These values come from the record the script left, so they show what arrived in the program
    // and not just what child_environment returned.
    EXPECT_EQ(env["HOME"], std::getenv("HOME"));
    EXPECT_EQ(env.count("PROMPT_EOL_MARK"), 0u);
    EXPECT_EQ(env["FAKE_RECORD"], (work / "rec").string()) << "our own environment is kept";
}

TEST_F(CommandRun, EveryBodyTypeForEveryCommand) {
    const char* saved_shell = std::getenv("SHELL");
    // The text is copied before SHELL is replaced; after that the old pointer is only tested for
    // null, to choose between restoring and unsetting.
    const std::string shell = saved_shell ? saved_shell : "";
    setenv("SHELL", (fixtures + "/fake-shell").c_str(), 1);
    setenv("FAKE_SHELL_SCRIPT", "exit 0", 1);
    // One body for each JSON type, then objects without and with "config". The last must stay the
    // only one with "config" at the top level, because bodies.back() below decides which starts
    // succeed. The array holding such an object does not count.
    const std::vector<std::string> bodies = {"null",           "5",
                                             "-1.5",           "true",
                                             "\"config\"",     R"([{"config":1}])",
                                             R"({"other":1})", R"({"config":{"a":1}})"};
    struct Case {
        std::string command;
        bool needs_config; // only an object with "config" starts it
    };
    const Case cases[] = {{"terminal", false}, {"test", false},   {"init", false},
                          {"import", true},    {"refresh", true}, {"plan", true}};
    std::string session = new_session();
    for (const auto& c : cases) {
        for (const auto& body : bodies) {
            const bool runs = !c.needs_config || body == bodies.back();
            auto r = start(c.command, session, body);
            if (runs) {
                EXPECT_EQ(r.status, 204u) << c.command << " " << body << ": " << r.body;
                EXPECT_EQ(r.body, "");
                // Takes exactly one message per run, so the check after the loops would find a
                // second finish or one sent for a refused start.
                EXPECT_TRUE(next_finish().is_object()) << c.command << " " << body;
            } else {
                EXPECT_EQ(r.status, 500u) << c.command << " " << body;
                EXPECT_EQ(r.body, "missing 'config' in body for command '" + c.command + "'");
            }
            EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; }))
                << c.command << " " << body;
        }
    }
    EXPECT_FALSE(main->next(200ms)) << "one finish per run";

    // An unknown session, whatever the command and the body.
    for (const auto& c : cases)
        for (const char* body : {"{}", "null", R"({"config":1})"}) {
            // The session is looked up before the body is judged: plan with null gives 404 here,
            // while the same body on a known session gives 500.
            auto r = start(c.command, "no-such-session", body);
            EXPECT_EQ(r.status, 404u) << c.command << " " << body;
            EXPECT_EQ(r.body, "Session not found") << c.command << " " << body;
        }
    EXPECT_EQ(temp_dirs_left(), 0u);
    EXPECT_FALSE(main->next(200ms));
    if (saved_shell)
        setenv("SHELL", shell.c_str(), 1);
    else
        unsetenv("SHELL");
}

TEST_F(CommandRun, TheRunDirectoryIsOwnerOnlyAndMadeWhereTmpdirSays) {
    struct Case {
        const char* name;
        // Unset and empty are kept apart here because they are different states of the
        // environment, though both must lead to /tmp.
        std::optional<std::string> tmpdir; // nullopt: unset
        std::filesystem::path base;
    };
    const Case cases[] = {
        {"existing", (work / "tmp").string(), work / "tmp"},
        {"missing, with missing parents", (work / "tmp" / "a" / "b").string(),
         work / "tmp" / "a" / "b"},
        {"empty", std::string(), "/tmp"},
        {"unset", std::nullopt, "/tmp"},
    };
    std::string session = new_session();
    for (const auto& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir->c_str(), 1);
        else
            unsetenv("TMPDIR");
        // A record left by the case before would let this one pass even if the script had written
        // nothing.
        std::filesystem::remove(work / "rec.mode");
        auto r = start("plan", session, R"({"config":{"k":1}})");
        ASSERT_EQ(r.status, 204u) << c.name << ": " << r.body;
        EXPECT_EQ(next_finish()["success"], true) << c.name;
        auto argv = recorded_argv();
        ASSERT_EQ(argv.size(), 3u) << c.name;
        // The third argument is the configuration file's path. Its parent is the run's directory,
        // and the parent of that is the place TMPDIR chose.
        const std::filesystem::path dir = std::filesystem::path(argv[2]).parent_path();
        EXPECT_EQ(dir.parent_path(), c.base) << c.name;
        // Seen by the program while it ran: the directory 0700, the file 0600.
        EXPECT_EQ(read_file(work / "rec.mode"), "700\n600\n") << c.name;
        // Looks at this directory itself, since temp_dirs_left sees only work/tmp and the last two
        // cases use /tmp, which other processes share.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir); })) << c.name;
    }
}

TEST_F(CommandRun, ATextWithANulByteStartsNothingAndEndsAsAFailedRun) {
    struct Case {
        const char* name;
        std::string target, body;
    };
    std::string session = new_session();
    const Case cases[] = {
        {"in the command name", "/pl%00an/" + session + "/start", R"({"config":{}})"},
        {"in a resource type", "/import/" + session + "/start",
         R"({"config":{},"type":"x_specific","resourceTypes":["a\u0000b"]})"},
    };
    for (const auto& c : cases) {
        auto ws = attach(session);
        std::filesystem::remove(work / "rec.argv");
        testing::internal::CaptureStderr();
        auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, 204u) << c.name;
        auto out = drain(*ws);
        EXPECT_EQ(out.bytes, "Could not start " + fixtures +
                                 "/fake-tarvex: Invalid argument (os error 22)\r\n")
            << c.name;
        EXPECT_EQ(out.texts, std::vector<std::string>{end_text(1)}) << c.name;
        EXPECT_TRUE(out.closed) << c.name;
        EXPECT_EQ(next_finish()["success"], false) << c.name;
        EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; })) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to spawn PTY command: " + fixtures +
                           "/fake-tarvex: Invalid argument (os error 22)\n"),
                  std::string::npos)
            << c.name << ": " << err;
        EXPECT_FALSE(std::filesystem::exists(work / "rec.argv")) << c.name << ": it ran";
    }
}

TEST(CommandRunChild, TextsWithNulBytesAreRefused) {
    auto pty = platform::Pty::open({24, 80});
    ASSERT_TRUE(pty);
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    struct Case {
        const char* name;
        platform::ChildSpec child;
    };
    // Each case puts the NUL into one field and fills the others with usable values. Passed on as
    // a C string the text would end at the NUL, so "/bin/tr" + nul would be taken for "/bin/tra".
    const Case cases[] = {
        {"program", {"/bin/tr" + nul, {}, {}, std::nullopt}},
        {"argument", {"/bin/echo", {"x", nul}, {}, std::nullopt}},
        {"variable name", {"/bin/true", {}, {{nul, "1"}}, std::nullopt}},
        {"variable value", {"/bin/true", {}, {{"X", nul}}, std::nullopt}},
        {"working directory", {"/bin/true", {}, {}, "/tmp" + nul}},
    };
    for (const auto& c : cases) {
        auto r = pty->spawn(c.child);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Invalid argument (os error 22)") << c.name;
    }
}

TEST(CommandRunChild, AnExitIsCollectedWithoutWaitingForIt) {
    auto pty = platform::Pty::open({24, 80});
    ASSERT_TRUE(pty);
    // Sixty seconds is far longer than the check below needs, so the child is certain to be
    // running when it is asked about.
    auto pidfd = pty->spawn({"/bin/sleep", {"60"}, {}, std::nullopt});
    ASSERT_TRUE(pidfd);
    // Still running: nothing to collect, and no waiting for it.
    EXPECT_FALSE(platform::reap_pidfd(*pidfd));

    ASSERT_EQ(syscall(SYS_pidfd_send_signal, *pidfd, SIGKILL, nullptr, 0), 0);
    // A pidfd becomes readable when its process ends. As reap_pidfd does not wait, calling it
    // straight after the signal could still find nothing.
    pollfd p{*pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    auto exit = platform::reap_pidfd(*pidfd);
    ASSERT_TRUE(exit);
    // For a death by signal, exited is false and code holds the signal's number instead of an exit
    // status.
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->code, SIGKILL);
    // Collected once only.
    EXPECT_FALSE(platform::reap_pidfd(*pidfd));
    ::close(*pidfd);
}

TEST_F(CommandRun, TheFinishMessageCarriesTheRewrittenFileExactly) {
    // Quotation marks, backslashes, a line feed, a tab, UTF-8, a control character, a slash.
    write_file(work / "new", "{\"q\":\"a \\\"b\\\"\"}\n\tcaf\xc3\xa9 \x01/");
    setenv("FAKE_WRITE", (work / "new").c_str(), 1);
    std::string session = new_session();
    ASSERT_EQ(start("init", session, R"({"config":1})").status, 204u);
    ASSERT_TRUE(next_finish().is_object());
    EXPECT_EQ(last_finish_text, R"({"data":{"updated":"{\"q\":\"a \\\"b\\\"\"}\n\tcaf)"
                                "\xc3\xa9"
                                R"( \u0001/"},"key":"finish:)" +
                                    session + R"(","success":true})");
}

// Whether everything sent on a loopback connection has left our socket and been read from
// the peer's (the kernel's queues of both ends, in /proc/net/tcp and tcp6).
bool all_taken_in(int fd) {
    // Big enough for either address family. The port has the same place in sockaddr_in and
    // sockaddr_in6, so it can be read below without knowing which one was filled in.
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    const unsigned ours = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    bool seen = false;
    // Both tables are read because a server socket that takes IPv4 and IPv6 is listed under tcp6
    // even for an IPv4 peer.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            // Addresses look like 0100007F:1F90, with the port in hexadecimal after the last
            // colon; this one is 8080.
            const auto port = [](const std::string& a) {
                return std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16);
            };
            const auto colon = queues.find(':');
            // The field is the send queue, a colon and the receive queue, in hexadecimal:
            // 00000000:00000A00 means nothing left to send and 2560 bytes unread.
            const unsigned long tx = std::stoul(queues.substr(0, colon), nullptr, 16);
            const unsigned long rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
            if (port(local) == ours) {
                seen = true;
                if (tx != 0)
                    return false;
            } else if (port(remote) == ours && rx != 0) {
                return false;
            }
        }
    }
    // If our own row was never found, the queues are unknown, so the answer is no and the caller
    // asks again.
    return seen;
}

// One request whose body is costly to read by a naive check, and one small request behind it.
TEST_F(CommandRun, ABodyOfManyMembersHoldsUpNoOtherRequest) {
    std::string body = "{";
    // Each member takes 12 bytes, so the loop stops after 173334 of them at 2080009 bytes, below
    // the 2 MiB checked afterwards. The keys all differ and none is "config", so the request ends
    // in a refusal and no program runs.
    for (int i = 0; body.size() < 2'080'000; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "\"k%06d\":0,", i);
        body += key;
    }
    // Replaces the comma after the last member, which JSON does not allow there.
    body.back() = '}';
    ASSERT_LE(body.size(), 2'097'152u);
    std::string session = new_session();
    const std::string request =
        "POST /plan/" + session +
        "/start HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "authorization: " +
        test_secret +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    HandSocket big;
    big.fd = connect_to(server.port());
    ASSERT_GE(big.fd, 0);
    // A body this large may be accepted in pieces, so each write goes on from where the last one
    // stopped.
    for (std::size_t done = 0; done < request.size();) {
        ssize_t n = ::write(big.fd, request.data() + done, request.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }

    // Sent once the server has taken in the whole large body, so while it reads it.
    ASSERT_TRUE(eventually([&] { return all_taken_in(big.fd); }, 20s));
    // Goes out on another connection and names an unknown session, so its answer depends on
    // nothing the large request does.
    auto small = post("/resize/nope", R"({"cols":1,"rows":1})");
    EXPECT_EQ(small.status, 404u);
    EXPECT_EQ(small.body, "Session not found");

    const std::string refusal = "missing 'config' in body for command 'plan'";
    std::string reply;
    char chunk[4096];
    // The reply may come in several pieces, so reading goes on until the refusal text is complete.
    // A wait of 60 seconds without data, an error or a close ends the loop, and the checks below
    // then fail on what was collected.
    while (reply.find(refusal) == std::string::npos) {
        pollfd p{big.fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            break;
        ssize_t n = ::read(big.fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find(refusal), std::string::npos);
}

} // namespace
} // namespace tarvex::test
