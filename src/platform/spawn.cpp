// The clean start every child of ours gets, and starting one without waiting for it.

#include "platform/spawn.hpp"

#include "platform/fd.hpp"
#include "platform/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace tarvex::platform {

SpawnPlan::SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
}

SpawnPlan::~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
}

int SpawnPlan::spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                     char* const* env) {
    // Last, after the caller's redirections have taken what they need.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // Set here rather than in the constructor, since new_session() may have added a flag since.
    posix_spawnattr_setflags(&attr_, flags_);
    // posix_spawn takes non-const char pointers, so they point into this copy, which must stay
    // unchanged until the call returns.
    std::vector<std::string> copy = argv;
    std::vector<char*> pointers;
    for (auto& a : copy)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return posix_spawn(&pid, program.c_str(), &actions_, &attr_, pointers.data(), env);
}

bool read_available(int fd, std::string& into, std::size_t limit) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The inner min keeps the subtraction from wrapping when `into` is already over the
            // limit. With limit 100 and 90 bytes held, a read of 50 keeps 10; later reads keep
            // none but go on emptying the descriptor.
            std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                     limit - std::min(limit, into.size()));
            into.append(buffer, keep);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Drained for now is true; end of file (n == 0) and other read errors are false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                             char* const* env, const SpawnOptions& options) {
    using R = Result<pid_t>;
    if (argv.empty())
        return R::failure(program + ": no argument vector");
    SpawnPlan plan;
    if (options.null_stdin)
        posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0);
    if (options.new_session)
        plan.new_session();
    pid_t pid = -1;
    int spawned = plan.spawn(pid, program, argv, env);
    // posix_spawn returns its error number, so the message is made from that and not from errno.
    if (spawned != 0)
        return R::failure(program + ": " + errno_text(spawned));
    if (options.reap) {
        // A handler such as a browser may run for as long as the user keeps it open.
        std::thread([pid, what = options.describe_failure_as] {
            // The thread outlives this call, so it holds its own copies of the pid and the text.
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

namespace {

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

} // namespace

Environment::Environment(char* const* base,
                         const std::vector<std::pair<std::string, std::string>>& set) {
    // The last value given for each name, and whether it has found its place yet.
    std::map<std::string_view, std::pair<const std::string*, bool>> given;
    for (const auto& [name, value] : set)
        given[name] = {&value, false};
    for (char* const* e = base; e && *e; ++e) {
        std::string_view entry(*e);
        auto it = given.find(name_of(entry));
        if (it == given.end()) {
            entries.emplace_back(entry);
            continue;
        }
        auto& [value, placed] = it->second;
        if (!placed)
            entries.push_back(std::string(it->first) + "=" + *value);
        placed = true;
    }
    for (const auto& [name, value] : set) {
        auto it = given.find(name);
        if (it->second.second)
            continue;
        entries.push_back(name + "=" + *it->second.first);
        it->second.second = true;
    }
}

std::optional<std::string_view> Environment::value(std::string_view name) const {
    for (const auto& entry : entries)
        if (name_of(entry) == name && entry.size() > name.size())
            return std::string_view(entry).substr(name.size() + 1);
    return std::nullopt;
}

std::vector<char*> Environment::pointers() {
    std::vector<char*> array;
    array.reserve(entries.size() + 1);
    for (auto& entry : entries)
        array.push_back(entry.data());
    array.push_back(nullptr);
    return array;
}

} // namespace tarvex::platform
