#pragma once
// The page command check_for_updates: checks the update endpoint and, when a newer version
// exists, downloads, verifies and installs it at once, telling the page through
// "update://available", "update://progress" and "update://ready". The installed version
// runs from the next start.
#include "platform/result.hpp"
#include "shell/call.hpp"
#include "shell/updater/updater.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvex::app {

using EmitEvent = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The whole sequence with an obtained (or failed) updater; success when no update exists or
// one was installed, otherwise the facility's error.
boost::asio::awaitable<platform::Status> check_for_updates(platform::Result<shell::Updater> updater,
                                                           EmitEvent emit);

// "update://progress" percent: received ÷ total × 100 in double precision, converted as to
// an unsigned 8-bit number (truncated, clamped to 0..255); 0 without a total.
std::uint8_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// The refusal of a build without self-update (TARVEX_SELF_UPDATE off), for this command and
// the updater facility's.
inline constexpr const char* self_update_disabled =
    "Tarvex is not updated from here: its updates come from the system's package manager";

// The page command. One call at a time: a second while one runs is refused at once.
void start_check_for_updates(shell::Call& call);

} // namespace tarvex::app
