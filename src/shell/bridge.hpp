#pragma once

#include <cstddef>
#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tarvex::shell {

struct Shell;
struct Window;

// The script world of the bridge. Pages cannot run code in it, and it exists only in the
// top-level frame, so neither an iframe nor the page's own scripts can reach the native
// message handler except through the relay below.
inline constexpr const char* bridge_world = "desktop-bridge";
inline constexpr const char* bridge_handler = "desktop";
// Longest call text (command and JSON arguments) a page may send.
inline constexpr std::size_t call_limit = 32 * 1024 * 1024;

// Registers the message handler and injects the page API and the relay into every
// top-level document of this window's web view.
void install_bridge(Shell& shell, Window& window, WebKitUserContentManager* manager);

// The relay in the bridge's world.
std::string relay_script();

// The core page API with every plugin's page-side helpers appended.
std::string page_api_script(const std::string& plugin_scripts);

} // namespace tarvex::shell
