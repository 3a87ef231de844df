#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "updater" group: check, download, install and download_and_install, with the
// page helper __DESKTOP__.updater.check().
Plugin updater_plugin();

} // namespace tarvex::shell
