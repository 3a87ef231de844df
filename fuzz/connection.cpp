// Bytes written into a real connection to the real server (with the known secret): any mix
// of requests, upgrades and frames. The server answers, refuses or closes, and always lets
// the connection go once the client has ended it.

#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& fixture = tarvex::fuzz::fixture();
    const std::uint16_t port = tarvex::fuzz::loopback_server();
    tarvex::fuzz::exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
    fixture.wait_for_sockets_gone();
    fixture.settle();
    return 0;
}
