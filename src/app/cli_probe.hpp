#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::app {

// What `{cli} --version` prints, decoded and trimmed; nothing when it cannot be started or
// does not exit with 0.
boost::asio::awaitable<std::optional<std::string>> get_tarvex_version(std::filesystem::path cli);

// Whether anything is at the path, following links.
bool is_tarvex_installed(const std::filesystem::path& cli);

// Without Unicode white space at either end.
std::string trim_unicode_whitespace(const std::string& text);

} // namespace tarvex::app
