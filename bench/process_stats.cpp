#include "process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid)
            all.push_back({pid, ppid, text.substr(open + 1, close - open - 1)});
    }
    closedir(dir);
    // Sandboxed web processes sit under a chain of bwrap processes, so the whole tree.
    std::vector<pid_t> tree{ancestor}, found;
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

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace bench
