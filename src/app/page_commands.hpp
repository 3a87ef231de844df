#pragma once

#include "app/config.hpp"
#include "shell/call.hpp"

namespace tarvex::app {

// The program's own page commands: get_tarvex_version, is_tarvex_installed,
// install_tarvex and check_for_updates. False for any other name.
bool handle_page_command(const Config& config, shell::Call& call);

} // namespace tarvex::app
