// This launch's port: the first free one of the fixed candidates, taken in random order.

#include "app/port_choice.hpp"

#include "platform/http/server.hpp"
#include "platform/secure_random.hpp"

#include <boost/asio/io_context.hpp>

#include <utility>

namespace tarvex::app {

std::array<std::uint16_t, 5> shuffled_candidates() {
    auto ports = port_candidates;
    // Four swaps order five ports: i goes from 4 down to 1, and position 0 has nothing left to
    // swap with.
    for (std::size_t i = ports.size() - 1; i > 0; --i)
        std::swap(ports[i], ports[platform::random_up_to(static_cast<std::uint32_t>(i))]);
    return ports;
}

std::optional<std::uint16_t> choose_port() {
    boost::asio::io_context probe;
    for (auto port : shuffled_candidates())
        if (platform::http::bind_loopback(probe.get_executor(), port))
            return port;
    return std::nullopt;
}

} // namespace tarvex::app
