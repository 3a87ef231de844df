/*
 * Checks the header bytes that frame_header builds from an opcode and a payload size, comparing
 * them with tables written out by hand; no payload is needed.
 */
#include "platform/http/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tarvex::platform::http::frame_header;
using tarvex::platform::http::opcode_binary;
using tarvex::platform::http::opcode_text;

// Each length form at its edges: 7 bits up to 125, 16 bits from 126 to 65535, 64 bits beyond.
TEST(WebSocketFrame, HeadersUseTheShortestLengthFormWithFinSetAndNoMask) {
    struct Case {
        std::uint8_t opcode;
        std::uint64_t size;
        std::vector<unsigned char> expected;
    };
    // The first byte is 0x80, the FIN bit, plus the opcode. A second byte of 126 or 127 announces
    // a big-endian length of two or eight bytes: 4096 becomes 126, 0x10, 0x00.
    const Case cases[] = {
        {opcode_binary, 0, {0x82, 0}},
        {opcode_text, 1, {0x81, 1}},
        {opcode_binary, 125, {0x82, 125}},
        {opcode_binary, 126, {0x82, 126, 0x00, 0x7e}},
        {opcode_text, 4096, {0x81, 126, 0x10, 0x00}},
        {opcode_binary, 65535, {0x82, 126, 0xff, 0xff}},
        {opcode_binary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {opcode_text, 0x0102030405ull, {0x81, 127, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}},
    };
    for (const auto& c : cases) {
        const auto h = frame_header(c.opcode, c.size);
        // Only the first h.size bytes belong to the header, so the comparison stops there.
        EXPECT_EQ(std::vector<unsigned char>(h.bytes.begin(), h.bytes.begin() + h.size), c.expected)
            << "payload of " << c.size << " bytes";
    }
}

} // namespace
