#pragma once

// "--name value" pairs on a benchmark program's command line.
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

inline std::string arg(int argc, char** argv, std::string_view name, std::string fallback = {}) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name)
            return argv[i + 1];
    return fallback;
}

inline long arg_number(int argc, char** argv, std::string_view name, long fallback) {
    std::string v = arg(argc, argv, name);
    return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

// The launch's secret comes from the environment, never from the command line.
inline std::string bench_secret() {
    const char* s = std::getenv("TARVEX_BENCH_SECRET");
    return s ? s : "";
}

} // namespace bench
