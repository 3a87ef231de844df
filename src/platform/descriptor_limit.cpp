// Room for many connections and terminals: the open-descriptor limit raised as far as allowed.

#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace tarvex::platform {

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    // A refusal leaves the limit as it was; the program works within it.
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace tarvex::platform
