#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "menu" group: menus the page builds, as the application's menu, a window's
// menu bar or a popup.
Plugin menu_plugin();

} // namespace tarvex::shell
