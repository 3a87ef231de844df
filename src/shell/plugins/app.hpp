#pragma once

#include "platform/version.hpp"
#include "shell/plugin.hpp"

#include <string>

namespace tarvex::shell {

// The shell's own version; it is built and released with the application.
inline constexpr const char* shell_version = platform::project_version;

// The "app" group: the application's name, version, identifier and way of installation,
// the shell's version, and listeners for application events.
Plugin app_plugin();

// "light" or "dark", from GTK's dark preference or the theme's name. GTK thread only.
std::string desktop_theme();

} // namespace tarvex::shell
