#pragma once

#include "shell/plugin.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {

// The stock "path" group: slash-separated path texts taken apart and put together without
// touching a file, and the user's and the application's directories as the desktop names
// them.
Plugin path_plugin();

// The text rules of the group, on "/" as the only separator.
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& parts);
// Relative to `cwd` when no part is absolute.
std::string path_resolve(const std::vector<std::string>& parts, std::string_view cwd);

} // namespace tarvex::shell
