#pragma once

#include <string_view>

// The application's page scripts, compiled in from assets/js/{name}.js byte for byte. Each is
// also zero-terminated, so data() serves as a C string.
namespace tarvex::app::scripts {

// The three globals the dashboard reads; the first "{}" takes the secret, the second the port.
extern const std::string_view page_script;
// The menu's Undo and Redo, replayed as Meta+Z and Meta+Shift+Z in every page.
extern const std::string_view undo;
extern const std::string_view redo;
// Reveals the splash page's notice.
extern const std::string_view load_error;

} // namespace tarvex::app::scripts
