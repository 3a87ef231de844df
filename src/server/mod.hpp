#pragma once

#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvex::server {

// Runs the local command server on localhost:port, on each of its loopback addresses, until
// binding or serving fails.
boost::asio::awaitable<void> start(shell::AppHandle app_handle, std::string secret,
                                   std::uint16_t port, std::string dashboard_origin);

// "/usr/local/bin/tarvex" when anything is there, else "tarvex" found on PATH, else the bare
// name (with a warning).
std::filesystem::path find_cli_path();

} // namespace tarvex::server
