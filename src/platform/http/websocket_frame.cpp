// The header of a whole unmasked frame, for the data the server frames itself.

#include "platform/http/websocket_frame.hpp"

namespace tarvex::platform::http {

FrameHeader frame_header(std::uint8_t opcode, std::uint64_t payload_size) {
    FrameHeader h;
    h.bytes[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
    std::size_t length_bytes = 0;
    if (payload_size < 126) {
        h.bytes[1] = static_cast<unsigned char>(payload_size);
    } else if (payload_size <= 0xffff) {
        h.bytes[1] = 126;
        length_bytes = 2;
    } else {
        h.bytes[1] = 127;
        length_bytes = 8;
    }
    // High byte first: 300 is 0x012c, so the bytes after 126 are 0x01 and 0x2c, and size is 4.
    for (std::size_t i = 0; i < length_bytes; ++i)
        h.bytes[2 + i] = static_cast<unsigned char>(payload_size >> (8 * (length_bytes - 1 - i)));
    h.size = 2 + length_bytes;
    return h;
}

} // namespace tarvex::platform::http
