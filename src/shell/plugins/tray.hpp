#pragma once

#include "shell/menus/status_notifier.hpp"
#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "tray" group.
Plugin tray_plugin();

} // namespace tarvex::shell
