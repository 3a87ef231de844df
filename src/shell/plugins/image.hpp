#pragma once

#include "shell/image.hpp"
#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "image" group: new, from_bytes, from_path, rgba, size.
Plugin image_plugin();

} // namespace tarvex::shell
