// Interactive runs: the login shell, keystrokes, resizes, several runs in one session.
#include "server_command_fixture.hpp"
#include "support/hand_socket.hpp"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs commands in a real terminal and checks what passes between the program, the session socket
// and the main socket. SetUp makes SHELL a fake shell, which tests steer with FAKE_SHELL_SCRIPT;
// without a script it copies its input like cat. A typical test creates a session, attaches a
// socket, starts the run, waits until input_tx is set, exchanges text, then drains the socket for
// the end text and reads the finish message from the main socket. The wait for input_tx matters
// because keystrokes sent before a run takes input are dropped.
class Terminal : public CommandRun {
  protected:
    void SetUp() override {
        CommandRun::SetUp();
        // The server runs in this process, so a variable set here reaches the commands it starts.
        setenv("SHELL", (fixtures + "/fake-shell").c_str(), 1);
    }

    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        // The search resumes one character after the last match began, so overlapping matches
        // count: "aa" occurs twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // Collects session output until it holds `needle` `times` times.
    static bool wait_for_output(WsClient& ws, std::string& seen, const std::string& needle,
                                std::size_t times = 1) {
        // The whole of `seen` is counted again each time, so a needle split across two messages is
        // found. Text from earlier calls counts as well: a needle already there often enough
        // returns at once, without reading. False means 20 seconds of silence or a closed socket.
        while (count(seen, needle) < times) {
            auto e = ws.next(20s);
            if (!e || e->kind == WsEvent::Kind::Closed)
                return false;
            seen += e->data;
        }
        return true;
    }

    HttpReply resize(const std::string& session, const std::string& body) {
        return post("/resize/" + session, body);
    }
};

TEST_F(Terminal, TheLoginShellGetsDashLAndAnEmptyPromptEolMark) {
    setenv("FAKE_SHELL_SCRIPT", "exit 0", 1);
    std::string session = new_session();
    ASSERT_EQ(start("terminal", session, R"({"config":1})").status, 204u);
    auto finish = next_finish();
    EXPECT_EQ(finish["success"], true);
    EXPECT_EQ(recorded_argv(), std::vector<std::string>{"-l"});
    auto env = recorded_env();
    // This check must come before the lookup below, because operator[] would insert an empty value
    // for a missing name and the comparison with "" would pass.
    ASSERT_EQ(env.count("PROMPT_EOL_MARK"), 1u);
    EXPECT_EQ(env["PROMPT_EOL_MARK"], "");
    EXPECT_EQ(env["TERM"], "xterm-color");
    EXPECT_EQ(read_file(work / "rec.cwd"), std::string(std::getenv("HOME")) + "\n");
    EXPECT_EQ(temp_dirs_left(), 0u);
}

TEST_F(Terminal, KeystrokesReachTheProgramAndEarlyOnesAreDropped) {
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_TRUE(ws->send_text("early\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(start("terminal", session).status, 204u);
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().sessions->map("test").at(session).input_tx.has_value(); });
    }));
    ASSERT_TRUE(ws->send_text("typed text\n"));
    ASSERT_TRUE(ws->send_binary(std::string("bin\xc3\xa9\n", 6)));
    std::string seen;
    // The terminal echoes and cat copies: each line shows up twice.
    EXPECT_TRUE(wait_for_output(*ws, seen, "typed text\r\n", 2)) << seen;
    EXPECT_TRUE(wait_for_output(*ws, seen, "bin\xc3\xa9\r\n", 2)) << seen;
    EXPECT_EQ(seen.find("early"), std::string::npos);

    // End of input at the start of a line ends cat.
    ASSERT_TRUE(ws->send_binary("\x04"));
    auto rest = drain(*ws);
    EXPECT_EQ(rest.texts, std::vector<std::string>{end_text(0)});
    EXPECT_EQ(next_finish()["success"], true);
}

// Input the terminal cannot take at once (its program is not reading yet, and its buffer
// holds a few kilobytes) waits, then arrives whole, in order between the small pieces sent
// before and after it.
TEST_F(Terminal, InputLargerThanTheTerminalTakesAtOnceArrivesWholeAndInOrder) {
    const std::string copy = (work / "copied").string();
    constexpr std::size_t big = 256 * 1024;
    setenv("FAKE_SHELL_SCRIPT",
           ("stty raw -echo; printf ready; sleep 0.3; head -c " + std::to_string(2 + big + 3) +
            " > '" + copy + "'; printf done")
               .c_str(),
           1);
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_EQ(start("terminal", session).status, 204u);
    std::string seen;
    // Raw from here on: a line's limit no longer applies, and input waits for its reader.
    ASSERT_TRUE(wait_for_output(*ws, seen, "ready")) << seen;
    std::string large(big, '\0');
    for (std::size_t i = 0; i < big; ++i)
        large[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    ASSERT_TRUE(ws->send_binary("<<"));
    ASSERT_TRUE(ws->send_binary(large));
    ASSERT_TRUE(ws->send_binary(">>>"));
    EXPECT_TRUE(wait_for_output(*ws, seen, "done")) << seen;
    const std::string got = read_file(copy);
    EXPECT_EQ(got.size(), 2 + big + 3);
    EXPECT_TRUE(got == "<<" + large + ">>>");
    drain(*ws);
    EXPECT_EQ(next_finish()["success"], true);
}

// Each read of the terminal goes out framed as its own message, at both sides of the edge
// between the two- and four-byte headers: the program writes one piece at a time and waits
// for the page before the next, so each piece is one read.
TEST_F(Terminal, EachReadIsItsOwnMessageOnEitherSideOfTheHeaderEdge) {
    setenv("FAKE_SHELL_SCRIPT",
           "stty -echo; for n in 1 125 126 127 1000 2; do"
           " head -c $n /dev/zero | tr '\\0' a; read -r line; done",
           1);
    std::string session = new_session();
    HandSocket page = open_hand_session_socket(server.port(), session);
    ASSERT_TRUE(eventually([&] { return session_queue(session).has_value(); }));
    ASSERT_EQ(start("terminal", session).status, 204u);
    for (const std::size_t size : {1u, 125u, 126u, 127u, 1000u, 2u}) {
        auto f = page.frame();
        ASSERT_TRUE(f) << size << ": " << page.error;
        EXPECT_EQ(f->first, opcode_binary) << size;
        EXPECT_EQ(f->second, std::string(size, 'a'));
        ASSERT_TRUE(page.send_frame(opcode_text, "\n")) << size;
    }
    auto f = page.frame();
    ASSERT_TRUE(f) << page.error;
    EXPECT_EQ(f->first, opcode_text);
    EXPECT_EQ(f->second, end_text(0));
    EXPECT_EQ(next_finish()["success"], true);
}

TEST_F(Terminal, ResizeReachesTheTerminal) {
    setenv("FAKE_SHELL_SCRIPT",
           "while read -r line; do [ \"$line\" = q ] && exit 0; stty size; done", 1);
    std::string session = new_session();
    // Before any command: accepted, no effect; the command still starts at 24 x 80.
    EXPECT_EQ(resize(session, R"({"cols":10,"rows":5})").status, 204u);
    auto ws = attach(session);
    ASSERT_EQ(start("terminal", session).status, 204u);
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().sessions->map("test").at(session).resize_tx.has_value(); });
    }));
    std::string seen;
    ASSERT_TRUE(ws->send_text("\n"));
    EXPECT_TRUE(wait_for_output(*ws, seen, "24 80")) << seen;

    EXPECT_EQ(resize(session, R"({"cols":120,"rows":40})").status, 204u);
    ASSERT_TRUE(ws->send_text("\n"));
    EXPECT_TRUE(wait_for_output(*ws, seen, "40 120")) << seen;

    EXPECT_EQ(resize(session, "[100,30]").status, 204u);
    ASSERT_TRUE(ws->send_text("\n"));
    EXPECT_TRUE(wait_for_output(*ws, seen, "30 100")) << seen;

    ASSERT_TRUE(ws->send_text("q\n"));
    EXPECT_EQ(next_finish()["success"], true);
}

// The page's keystrokes and size changes reach a program whose output is held up: only its
// output waits, and none of it is lost.
TEST_F(Terminal, APausedRunStillTakesKeystrokesAndSizeChanges) {
    const auto typed = work / "typed";
    setenv("FAKE_SHELL_SCRIPT",
           ("stty -echo; head -c 8000000 /dev/zero | tr '\\0' x &\n"
            "while read -r line; do [ \"$line\" = q ] && break;"
            " echo \"$line $(stty size)\" >> " +
            typed.string() + "; done; wait")
               .c_str(),
           1);
    std::string session = new_session();
    HandSocket page = open_hand_session_socket(server.port(), session);
    ASSERT_TRUE(eventually([&] { return session_queue(session).has_value(); }));
    ASSERT_EQ(start("terminal", session).status, 204u);
    ASSERT_TRUE(eventually([&] {
        return session_queue(session).value_or(0) >= server::queue_high;
    })) << "the queue never filled";

    struct Case {
        std::string resize, line, seen;
    };
    const Case cases[] = {{R"({"cols":120,"rows":40})", "one", "one 40 120\n"},
                          {"[100,30]", "two", "one 40 120\ntwo 30 100\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(post("/resize/" + session, c.resize).status, 204u) << c.line;
        ASSERT_TRUE(page.send_frame(opcode_text, c.line + "\n")) << c.line;
        EXPECT_TRUE(eventually([&] { return read_file(typed) == c.seen; }))
            << c.line << ": " << read_file(typed);
    }
    EXPECT_GE(session_queue(session).value_or(0), server::queue_high)
        << "the output was not held up";
    EXPECT_FALSE(main->next(0ms)) << "the program finished while nobody read its output";

    ASSERT_TRUE(page.send_frame(opcode_text, "q\n"));
    std::string bytes;
    std::vector<std::string> texts;
    bool closed = false;
    while (auto f = page.frame()) {
        if (f->first == opcode_binary)
            bytes += f->second;
        else if (f->first == opcode_text)
            texts.push_back(f->second);
        else if (f->first == opcode_close) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed) << page.error;
    EXPECT_EQ(bytes.size(), 8000000u);
    EXPECT_EQ(bytes.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(texts, std::vector<std::string>{end_text(0)});
    EXPECT_EQ(next_finish()["success"], true);
}

TEST_F(Terminal, ResizeBodiesAreCheckedStrictly) {
    std::string session = new_session();
    const std::string shape = "Failed to deserialize the JSON body into the target type";
    struct Case {
        std::string body;
        unsigned status;
    };
    // Both numbers must be whole and fit 16 unsigned bits: 65535 passes and 70000 does not, and
    // 80.0 is refused although its value is whole. An unknown key is ignored, but a repeated or
    // missing one is an error, and an array must have exactly two items.
    const Case cases[] = {
        {R"({"cols":120,"rows":40})", 204},
        {R"({"cols":0,"rows":0})", 204},
        {R"({"cols":65535,"rows":1,"other":"x"})", 204},
        {"[80,24]", 204},
        {R"({"cols":70000,"rows":1})", 422},
        {R"({"cols":80.5,"rows":1})", 422},
        {R"({"cols":80.0,"rows":1})", 422},
        {R"({"cols":-1,"rows":1})", 422},
        {R"({"rows":1})", 422},
        {R"({"cols":1})", 422},
        {R"({"cols":1,"cols":2,"rows":3})", 422},
        {R"({"cols":"80","rows":1})", 422},
        {"[80]", 422},
        {"[80,24,1]", 422},
        {"[80,-24]", 422},
        {"\"80x24\"", 422},
        {"null", 422},
    };
    for (const auto& c : cases) {
        auto r = resize(session, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 422) {
            EXPECT_EQ(r.body.substr(0, shape.size()), shape) << c.body;
        }
    }
    EXPECT_EQ(resize("nope", R"({"cols":1,"rows":1})").status, 404u);
    EXPECT_EQ(resize("nope", R"({"cols":1,"rows":1})").body, "Session not found");
    EXPECT_EQ(post("/resize/" + session, R"({"cols":1,"rows":1})", "").status, 415u);
    // Text that is not JSON gets 400, unlike the 422 above for valid JSON of the wrong shape.
    EXPECT_EQ(resize(session, "{").status, 400u);
}

TEST_F(Terminal, ASecondStartEndsTheFirstRunsInputAndBothFinish) {
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_EQ(start("terminal", session).status, 204u);
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().sessions->map("test").at(session).input_tx.has_value(); });
    }));
    ASSERT_TRUE(ws->send_text("one\n"));
    ASSERT_TRUE(wait_for_output(*ws, seen, "one\r\n", 2));

    // The first cat gets a line feed and end of input, and finishes; its end closes the
    // session socket as usual.
    ASSERT_EQ(start("terminal", session).status, 204u);
    auto first = next_finish();
    EXPECT_EQ(first["success"], true);
    auto rest = drain(*ws);
    EXPECT_EQ(rest.texts, std::vector<std::string>{end_text(0)});
    EXPECT_TRUE(rest.closed);

    // Input now reaches only the second, through a socket attached again.
    auto again = attach(session);
    ASSERT_TRUE(again->send_text("two\n"));
    seen.clear();
    ASSERT_TRUE(wait_for_output(*again, seen, "two\r\n", 2)) << seen;
    ASSERT_TRUE(again->send_binary("\x04"));
    auto second = next_finish();
    EXPECT_EQ(second["success"], true);
}

TEST_F(Terminal, ARunOutlivesItsSocketAndAReopenedSocketGetsLaterOutput) {
    std::string session = new_session();
    auto first = attach(session);
    ASSERT_EQ(start("terminal", session).status, 204u);
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return server.state().sessions->map("test").at(session).input_tx.has_value(); });
    }));
    first->close();
    first.reset();
    ASSERT_TRUE(eventually([&] {
        return tarvex::test::on_runtime(
            [&] { return !server.state().sessions->map("test").at(session).ws_tx.has_value(); });
    }));
    EXPECT_FALSE(main->next(200ms)) << "the command must still run";

    auto again = attach(session);
    ASSERT_TRUE(again->send_text("back\n"));
    std::string seen;
    EXPECT_TRUE(wait_for_output(*again, seen, "back\r\n", 2)) << seen;
    ASSERT_TRUE(again->send_binary("\x04"));
    auto rest = drain(*again);
    EXPECT_EQ(rest.texts, std::vector<std::string>{end_text(0)});
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(next_finish()["success"], true);
}

TEST_F(Terminal, TheEndWaitsForABackgroundProcessHoldingTheTerminal) {
    // Immune to the hang-up the foreground group gets when the shell exits.
    // (ignored before the fork, so no hang-up can arrive before the child sets it).
    setenv("FAKE_SHELL_SCRIPT", "trap \"\" HUP; (sleep 0.5; echo late) & echo early; exit 0", 1);
    std::string session = new_session();
    auto ws = attach(session);
    ASSERT_EQ(start("terminal", session).status, 204u);
    auto out = drain(*ws);
    // The shell exits at once but "late" comes half a second later from its child, so an end sent
    // at the shell's exit would cut this text off.
    EXPECT_EQ(out.bytes, "early\r\nlate\r\n");
    EXPECT_EQ(out.texts, std::vector<std::string>{end_text(0)});
    EXPECT_TRUE(out.closed);
}

TEST_F(Terminal, AnEmptyShellVariableFailsToStartAndEndsAsAFailedRun) {
    setenv("SHELL", "", 1);
    std::string session = new_session();
    auto ws = attach(session);
    testing::internal::CaptureStderr();
    ASSERT_EQ(start("terminal", session).status, 204u);
    auto out = drain(*ws);
    EXPECT_EQ(out.bytes, "Could not start \"\": the program's name is empty\r\n");
    EXPECT_EQ(out.texts, std::vector<std::string>{end_text(1)});
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(next_finish()["success"], false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to spawn PTY command: \"\": the program's name is empty\n"),
              std::string::npos)
        << err;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    // The count includes ".", ".." and the descriptor opendir itself uses. They are there in every
    // call, so they cancel out when two counts are compared.
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

TEST_F(Terminal, FinishedRunsLeaveNoDescriptorsOpen) {
    setenv("FAKE_SHELL_SCRIPT", "echo hi", 1);
    std::string session = new_session();
    // One run first, so that lazily made things (runtime threads, epoll) exist already.
    ASSERT_EQ(start("terminal", session).status, 204u);
    next_finish();
    std::this_thread::sleep_for(200ms);
    // Taken after a pause so that the first run's descriptors can close; counted too early, the
    // baseline would be too high and could hide a leak.
    const auto before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        // Even rounds run "plan" and odd ones "terminal", ten of each.
        ASSERT_EQ(start(i % 2 ? "terminal" : "plan", session, R"({"config":1})").status, 204u);
        ASSERT_TRUE(next_finish().is_object());
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " > " << before;
    EXPECT_TRUE(eventually([&] { return temp_dirs_left() == 0; }));
}

TEST_F(Terminal, ClosedInputEndsWithTheEndOfFileCharacterTheTerminalHasThen) {
    // The program changes the character, then takes what arrives as plain bytes.
    setenv("FAKE_SHELL_SCRIPT",
           "stty eof ^B -icanon min 1 time 0 -echo; echo ready; "
           "head -c 2 | od -An -tx1 > \"$FAKE_RECORD.eoi\"",
           1);
    struct Case {
        const char* name;
        bool second_start; // otherwise the session goes away
    };
    for (const Case& c : {Case{"a second start", true}, Case{"the session gone", false}}) {
        std::filesystem::remove(work / "rec.eoi");
        std::string session = new_session();
        auto ws = attach(session);
        ASSERT_EQ(start("terminal", session).status, 204u) << c.name;
        std::string seen;
        ASSERT_TRUE(wait_for_output(*ws, seen, "ready")) << c.name << ": " << seen;
        if (c.second_start) {
            ASSERT_EQ(start("test", session).status, 204u) << c.name;
        } else {
            tarvex::test::on_runtime([&] { server.state().sessions->map("test").erase(session); });
        }
        // Both runs finish, in either order.
        EXPECT_TRUE(next_finish().is_object()) << c.name;
        if (c.second_start) {
            EXPECT_TRUE(next_finish().is_object()) << c.name;
        }
        EXPECT_EQ(read_file(work / "rec.eoi"), " 0a 02\n") << c.name;
    }
}

// The master side of the one terminal open in this process.
int open_master() {
    int found = -1;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is kept
        // out of reach.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // Entries that are not links, such as "." and "..", make readlink fail and are skipped. If
        // nothing matches, the result stays -1, which the caller takes as a sign to try again.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).find("ptmx") != std::string::npos)
            found = std::atoi(e->d_name);
    }
    closedir(d);
    return found;
}

TEST_F(Terminal, OutputBeforeTheSocketIsAttachedIsLostAndLaterOutputArrives) {
    setenv("FAKE_SHELL_SCRIPT",
           "echo before; : > \"$FAKE_RECORD.printed\"; read -r line; echo \"after:$line\"", 1);
    std::string session = new_session();
    ASSERT_EQ(start("terminal", session).status, 204u);
    // Printed, and read by the server from the terminal (with no socket to go to).
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work / "rec.printed"); }));
    int master = -1;
    ASSERT_TRUE(eventually([&] { return (master = open_master()) >= 0; }));
    // FIONREAD gives the number of bytes still unread on the master side. Zero after the script
    // has printed means the server has taken "before"; attaching sooner could let that text reach
    // the socket. The descriptor is the server's own, so it is not closed here.
    ASSERT_TRUE(eventually([&] {
        int waiting = -1;
        return ioctl(master, FIONREAD, &waiting) == 0 && waiting == 0;
    }));

    auto ws = attach(session);
    ASSERT_TRUE(ws->send_text("x\n"));
    std::string seen;
    // The terminal's echo of the typed line is just "x\r\n", so "after:x" can only come from the
    // program.
    EXPECT_TRUE(wait_for_output(*ws, seen, "after:x\r\n")) << seen;
    auto rest = drain(*ws);
    seen += rest.bytes;
    EXPECT_EQ(seen.find("before"), std::string::npos) << seen;
    EXPECT_EQ(rest.texts, std::vector<std::string>{end_text(0)});
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(next_finish()["success"], true);
}

} // namespace
} // namespace tarvex::test
