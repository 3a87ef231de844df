#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "webview" group: new windows on web addresses, the list of web views, their
// place and size, and WebKit's inspector for the calling view.
Plugin webview_plugin();

} // namespace tarvex::shell
