#pragma once

#include "shell/plugin.hpp"

#include <string>
#include <vector>

namespace tarvex::shell {

// The stock "process" group: exit with a code, and restart.
Plugin process_plugin();

// What a restart starts: the program file this process runs from, where it is now.
std::string restart_program();
// This process's own argument vector, argv[0] included.
std::vector<std::string> own_arguments();

} // namespace tarvex::shell
