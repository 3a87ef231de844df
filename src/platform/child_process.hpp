#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::platform {

struct ChildResult {
    bool exited = false; // ended by exit() rather than by a signal
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Waits for the child `pid` (blocking) and records how it ended.
void reap_into(int pid, ChildResult& result);

// Starts `program` directly (no shell, no PATH search) with `args` after it, standard input
// on /dev/null and no other descriptors of ours, captures standard output and standard
// error, and waits until it ends. Each stream keeps at most `limit` bytes; the rest is read
// and dropped so the child never blocks on a full pipe. Fails when the program cannot be
// started. Output still arriving after the child ended (from its own children) is not
// waited for.
boost::asio::awaitable<Result<ChildResult>>
run_captured(std::string program, std::vector<std::string> args, std::size_t limit = 1024 * 1024);

struct BlockingRunOptions {
    // Written to the child's standard input, which is then closed; none: /dev/null. The
    // bytes are not copied, so a caller holding a secret there can wipe its one buffer.
    std::optional<std::string_view> input;
    std::size_t limit = 1024 * 1024;
    // The child is killed after this long; zero waits for ever.
    std::chrono::milliseconds time_limit{0};
    // Set in the child's environment on top of ours (name, value).
    std::vector<std::pair<std::string, std::string>> env;
};

// The same run on the calling thread, for threads of their own (never the runtime's).
// A child that ends without reading its input is no error.
Result<ChildResult> run_captured_blocking(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const BlockingRunOptions& options = {});

} // namespace tarvex::platform
