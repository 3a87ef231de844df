#pragma once

#include "platform/result.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvex::platform {

struct SpawnOptions {
    // Standard input from /dev/null instead of ours.
    bool null_stdin = true;
    // A session and process group of its own, so nothing aimed at ours reaches it.
    bool new_session = false;
    // Waited for on a thread of its own so it leaves no zombie; otherwise the caller does.
    bool reap = true;
    // Told of an unsuccessful end (from the reaping thread); not called for exit status 0.
    std::string describe_failure_as;
};

// Starts `program` (an absolute path: no shell, no PATH search) with `args` after it as the
// argument vector (argv[0] included), the environment `env`, descriptors 0 to 2 as
// configured and none of ours beyond them, and default signal dispositions and mask. Does
// not wait for it.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                             char* const* env, const SpawnOptions& options);

} // namespace tarvex::platform
