#pragma once

// What the benchmarks read about processes: CPU time, threads, resident memory, the clock.
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace bench {

// User plus system time of every thread of a process so far (10 ms resolution).
double process_cpu_seconds(pid_t pid);
// The live descendants of a process whose command name starts with the prefix.
std::vector<pid_t> descendants_named(pid_t ancestor, std::string_view prefix);
// The same for this process, from getrusage (microseconds).
double own_cpu_seconds();

struct ProcessStatus {
    long threads = -1;
    long rss_kib = -1;
};
ProcessStatus process_status(pid_t pid);

double now_seconds(); // monotonic
long long now_ns();   // monotonic

} // namespace bench
