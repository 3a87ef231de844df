#pragma once

#include "app/config.hpp"
#include "platform/version.hpp"
#include "shell/context.hpp"

#include <string>
#include <vector>

namespace tarvex::app {

inline constexpr const char* product_name = "Tarvex";
inline constexpr const char* version = platform::project_version;
inline constexpr const char* package_name = "tarvex-desktop";

// The stock commands granted to the dashboard, "plugin:{facility}|{command}".
const std::vector<std::string>& granted_commands();

// The local development server's origin, admitted only where the configuration says so.
inline constexpr const char* development_origin = "http://localhost:3000";

// The remote pages the grant admits: the dashboard origin, and in the development build the
// development origin too. Only their documents get the page script.
std::vector<std::string> remote_page_contexts(const Config& config);

// Identity, local pages, window icon, updater settings and the one grant.
shell::Context make_context(const Config& config);

} // namespace tarvex::app
