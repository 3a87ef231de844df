// What the benchmarks read about processes from /proc, and the clock.

#include "process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace bench {

namespace {

// /proc/PID/stat: the command name, then the fields from the third (the state) on. The name
// may hold spaces and parentheses, so it ends at the last ')'.
struct Stat {
    std::string name;
    std::vector<std::string> fields;
};

// Empty when the process is gone, since the text then has no parentheses. "42 (a (b)) S 1" gives
// the name "a (b)" and the fields "S" and "1".
std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    Stat stat{text.substr(open + 1, close - open - 1), {}};
    std::istringstream fields(text.substr(close + 2));
    for (std::string field; fields >> field;)
        stat.fields.push_back(field);
    return stat;
}

} // namespace

double process_cpu_seconds(pid_t pid) {
    auto stat = read_stat(pid);
    // utime and stime are fields 14 and 15.
    if (!stat || stat->fields.size() < 13)
        return -1;
    // At 100 ticks per second, 250 ticks are 2.5 seconds.
    const double ticks = std::stod(stat->fields[11]) + std::stod(stat->fields[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Works on one pass over /proc; the ancestor itself is never in the result. The kernel cuts these
// names to 15 characters, so a longer prefix matches nothing.
std::vector<pid_t> descendants_named(pid_t ancestor, std::string_view prefix) {
    struct Entry {
        pid_t pid, ppid;
        std::string name;
    };
    std::vector<Entry> all;
    DIR* dir = opendir("/proc");
    if (!dir)
        return {};
    for (dirent* entry; (entry = readdir(dir));) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        // The parent is field 4.
        if (auto stat = read_stat(pid); stat && stat->fields.size() > 1)
            all.push_back({pid, static_cast<pid_t>(std::atol(stat->fields[1].c_str())),
                           std::move(stat->name)});
    }
    closedir(dir);
    // Sandboxed web processes sit under a chain of bwrap processes, so the whole tree.
    std::vector<pid_t> tree{ancestor}, found;
    // The tree grows while it is walked, so children of children are reached too; an index
    // survives the reallocation that would invalidate an iterator.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& e : all)
            if (e.ppid == tree[i]) {
                tree.push_back(e.pid);
                if (std::string_view(e.name).substr(0, prefix.size()) == prefix)
                    found.push_back(e.pid);
            }
    return found;
}

double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// For "VmRSS: 1234 kB", stol skips the blanks and stops before the unit. Without a matching line a
// field keeps its initial value.
ProcessStatus process_status(pid_t pid) {
    ProcessStatus s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0)
            s.threads = std::stol(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            s.rss_kib = std::stol(line.substr(6));
    }
    return s;
}

double now_seconds() {
    return static_cast<double>(now_ns()) / 1e9;
}

// The steady clock does not follow wall-clock changes; only differences between readings mean
// anything.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace bench
