#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace tarvex::test {

// The project's README, for the tests that hold its claims against the program.
inline std::string readme_text() {
    std::ifstream in(TARVEX_README, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace tarvex::test
