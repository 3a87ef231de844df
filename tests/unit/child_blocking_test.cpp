// The blocking child runner: input written and closed, output captured whole, a child that
// never reads its input, the time limit, and variables set for the child.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

TEST(RunCapturedBlocking, WritesTheInputAndCapturesBothStreams) {
    BlockingRunOptions options;
    std::string input = "line one\nline two\n";
    options.input = input;
    // cat returns only at the end of its input, so this also shows that the input gets closed. A
    // nonzero exit status is still a successful run, reported in exit_code.
    auto run = run_captured_blocking("/bin/sh", {"-c", "cat; echo err >&2; exit 4"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->exit_code, 4);
    EXPECT_EQ(run->out, input);
    EXPECT_EQ(run->err, "err\n");
}

TEST(RunCapturedBlocking, WithoutInputTheChildReadsNothing) {
    // cat would wait forever on an input left open, so "done" shows that it met the end.
    auto run = run_captured_blocking("/bin/sh", {"-c", "cat; echo done"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "done\n");
}

TEST(RunCapturedBlocking, SetVariablesReplaceOursAndTheRestIsKept) {
    setenv("TARVEX_TEST_REPLACED", "ours", 1);
    setenv("TARVEX_TEST_KEPT", "kept", 1);
    // Begins with the replaced name, so matching by prefix without the "=" would lose it.
    setenv("TARVEX_TEST_REPLACED_LONGER", "also kept", 1);
    BlockingRunOptions options;
    options.env = {{"TARVEX_TEST_REPLACED", "theirs"}, {"TARVEX_TEST_NEW", "new"}};
    auto run = run_captured_blocking("/usr/bin/env", {}, options);
    // Cleared before the first assert, whose failure would leave the variables set for later
    // tests.
    unsetenv("TARVEX_TEST_REPLACED");
    unsetenv("TARVEX_TEST_KEPT");
    unsetenv("TARVEX_TEST_REPLACED_LONGER");
    ASSERT_TRUE(run) << run.error();
    std::vector<std::string> ours;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("TARVEX_TEST_"))
            ours.push_back(line);
    // Sorted because the order of the environment is not fixed. Comparing the whole list also
    // shows that the replaced name occurs once, with no second entry holding "ours".
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"TARVEX_TEST_KEPT=kept", "TARVEX_TEST_NEW=new",
                                              "TARVEX_TEST_REPLACED=theirs",
                                              "TARVEX_TEST_REPLACED_LONGER=also kept"}));
}

TEST(RunCapturedBlocking, AChildThatNeverReadsItsInputIsNoError) {
    // More than a pipe holds, to a child that is gone before reading any of it.
    std::string input(4 * 1024 * 1024, 'x');
    BlockingRunOptions options;
    options.input = input;
    // The shell closes its own standard input, so writing to the pipe fails with EPIPE and raises
    // SIGPIPE, whose default action would end this process.
    auto run = run_captured_blocking("/bin/sh", {"-c", "exec 0<&-; echo gone"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, "gone\n");
    // This process is still here and SIGPIPE is not left pending or blocked.
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST(RunCapturedBlocking, TheTimeLimitEndsAChildThatHangs) {
    BlockingRunOptions options;
    options.time_limit = std::chrono::milliseconds(200);
    // exec puts sleep in the shell's place, so the kill reaches the process that hangs and no
    // other one keeps the output open. What was written before the limit is still returned.
    auto run = run_captured_blocking("/bin/sh", {"-c", "echo started; exec sleep 600"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->exited);
    EXPECT_EQ(run->signal, SIGKILL);
    EXPECT_EQ(run->out, "started\n");
}

TEST(RunCapturedBlocking, AProgramThatCannotStartIsAnError) {
    auto run = run_captured_blocking("/nonexistent/program", {});
    ASSERT_FALSE(run);
    // A failed start is an error of the call itself, unlike a program that ran and exited nonzero.
    EXPECT_EQ(run.error(), "/nonexistent/program: No such file or directory");
}

} // namespace
} // namespace tarvex::platform
