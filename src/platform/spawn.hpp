#pragma once

#include "platform/result.hpp"

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::platform {

// The posix_spawn set-up every child of ours starts from: default signal dispositions and an
// empty mask (this process's own may differ), and none of our descriptors beyond 0 to 2.
// Callers add their redirections to actions(), then spawn.
class SpawnPlan {
  public:
    SpawnPlan();
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    void new_session() { flags_ |= POSIX_SPAWN_SETSID; }
    // `argv` includes argv[0]. The error number of a failed start, 0 when it started.
    int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
              char* const* env);

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    short flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
};

// A child's environment: `base` (ours, `environ`, in the children's starters) with `set`
// over it. A name already there keeps its place and takes the new value (the first entry
// of that name; later ones of it go, so the child sees one value whatever it reads);
// new names follow in the order given, and a name given twice takes its last value.
// Entries hold "name=value", and pointers() is the array exec takes, pointing into them.
struct Environment {
    std::vector<std::string> entries;

    Environment(char* const* base, const std::vector<std::pair<std::string, std::string>>& set);
    // The value of `name`, if the environment has it.
    std::optional<std::string_view> value(std::string_view name) const;
    // Null-terminated; valid while the entries are unchanged.
    std::vector<char*> pointers();
};

// Appends what the non-blocking `fd` holds now, keeping at most `limit` bytes in `into`;
// false once the writer is gone.
bool read_available(int fd, std::string& into, std::size_t limit);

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
