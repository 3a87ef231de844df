#include "platform/spawn.hpp"

#include "platform/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarvex::platform {

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                             char* const* env, const SpawnOptions& options) {
    using R = Result<pid_t>;
    if (argv.empty())
        return R::failure(program + ": no argument vector");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.null_stdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return R::failure(program + ": " + std::strerror(spawned));
    if (options.reap) {
        // A handler such as a browser may run for as long as the user keeps it open.
        std::thread([pid, what = options.describe_failure_as] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (what.empty() || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                return;
            err_line(what + (WIFEXITED(status)
                                 ? ": exit status " + std::to_string(WEXITSTATUS(status))
                                 : ": ended by signal " + std::to_string(WTERMSIG(status))));
        }).detach();
    }
    return pid;
}

} // namespace tarvex::platform
