#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarvex::app {

inline constexpr std::array<std::uint16_t, 5> port_candidates = {51050, 51051, 51052, 51053, 51054};

// The candidates in a uniformly random order (Fisher-Yates from the last position down).
std::array<std::uint16_t, 5> shuffled_candidates();

// The first shuffled candidate that listening sockets on every loopback address of
// localhost can take, as the server will bind it; the probe sockets are closed again before
// returning. A port another program holds on one of the addresses is not free.
std::optional<std::uint16_t> choose_port();

} // namespace tarvex::app
