#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "resources" group: close, and the document's resources going with it.
Plugin resources_plugin();

} // namespace tarvex::shell
