#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "websocket" group: connect and send, a WebSocket client on the runtime whose
// incoming messages and close reach the page through one callback per connection.
Plugin websocket_plugin();

} // namespace tarvex::shell
