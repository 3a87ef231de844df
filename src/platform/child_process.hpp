#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::platform {

struct ChildResult {
    bool exited = false; // ended by exit() rather than by a signal
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Starts `program` directly (no shell, no PATH search) with `args` after it, standard input
// on /dev/null and no other descriptors of ours, captures standard output and standard
// error, and waits until it ends. Each stream keeps at most `limit` bytes; the rest is read
// and dropped so the child never blocks on a full pipe. Fails when the program cannot be
// started. Output still arriving after the child ended (from its own children) is not
// waited for.
boost::asio::awaitable<Result<ChildResult>>
run_captured(std::string program, std::vector<std::string> args, std::size_t limit = 1024 * 1024);

} // namespace tarvex::platform
