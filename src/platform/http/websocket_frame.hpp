#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvex::platform::http {

// The header of one whole unmasked frame (FIN set), as a server writes it: the opcode, then
// the payload length in 7, 16 or 64 bits.
struct FrameHeader {
    std::array<unsigned char, 10> bytes{};
    std::size_t size = 0;
};

inline constexpr std::uint8_t opcode_text = 0x1;
inline constexpr std::uint8_t opcode_binary = 0x2;

FrameHeader frame_header(std::uint8_t opcode, std::uint64_t payload_size);

} // namespace tarvex::platform::http
