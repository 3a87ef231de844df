// An xdg-open for the front of the PATH that notes its arguments, one line per call
// ("COUNT:ARGS"), for the tests of what reaches the desktop's handler.
#pragma once

#include "support/gui_app.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvex::test {

struct FakeXdgOpen {
    TempDir bin;
    std::filesystem::path log = bin.path() / "xdg-open.log";
    FakeXdgOpen() {
        std::filesystem::path path = bin.path() / "xdg-open";
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> '" << log.string() << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string text() const {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

} // namespace tarvex::test
