#pragma once
// What the fuzz targets share: the server's state with a known secret, the check that no
// request without the secret gets past the authentication layer, and a loopback client.

#include "platform/channel.hpp"
#include "platform/http/message.hpp"
#include "server/state.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::fuzz {

inline const std::string secret = "Abcdefghijklmnopqrstuvwxyz012345";
// An open main socket's id (the target holds its queue; no socket exists).
inline const std::string client_id = "fuzz-client";
// A session whose client is never connected: its sockets open, its starts are refused, so
// no input ever starts a program.
inline const std::string session_id = "fuzz-session";

// Reports a broken rule and aborts, which the fuzzer records as a crash with its input.
[[noreturn]] void finding(std::string_view what);

struct Fixture {
    Fixture();

    server::AppState state;
    platform::Receiver<server::WsMessage> main_rx;
    platform::Receiver<std::string> input_rx; // keystrokes the session's socket passed on
    std::filesystem::path temp_base;          // TMPDIR, where a run's directory would go
    std::atomic<int> exits{0};

    // After each input: drops what the queues got and the sessions the input created, and
    // checks that no run's directory was left behind.
    void settle();
    // Waits a while for every socket the input opened to be gone from the tables (a closed
    // socket left behind would collect output forever); a finding otherwise.
    void wait_for_sockets_gone();
};

// Made on first use and kept to the end (the server's tasks may still hold it).
Fixture& fixture();

// build_router's router behind a check of every answer: without the secret a request gets
// only the authentication layer's refusal, a preflight, a fallback, or a socket path's
// own refusal; anything else means it reached a handler. A handler that throws is a finding
// too (the server would answer a bare 500).
platform::http::Handler checked_router(const server::AppState& state);

// The real server with the checked router on 127.0.0.1, served on the runtime; its port.
std::uint16_t loopback_server();

// Writes the bytes on a new connection, half-closes it, and returns everything the server
// sent until it closed. A server that keeps the connection open is a finding.
std::string exchange(std::uint16_t port, std::string_view bytes);

} // namespace tarvex::fuzz
