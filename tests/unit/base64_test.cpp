/*
 * Checks the base64 encoder against fixed texts, and that append_base64 adds the same text behind
 * what a string already holds.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

std::string every_byte_value() {
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    return all;
}

TEST(Base64, TheStandardVectorsAndEveryByteValue) {
    struct Case {
        std::string bytes, text;
    };
    // The bytes FB FF give the six-bit groups 62, 63 and 60, hence "+/8=", which covers both
    // symbols outside the letters and digits. The zero bytes need an explicit length, as the
    // literal would otherwise end at the first one.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8="},
        {"\x80", "gA=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64(c.bytes), c.text) << c.text;
    // Every byte value once, as a reference encoder writes them.
    EXPECT_EQ(base64(every_byte_value()),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
              "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9"
              "fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8"
              "vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
              "/P3+/w==");
}

TEST(Base64, AppendingKeepsWhatIsThereAndAddsTheSameText) {
    const std::string all = every_byte_value();
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        const std::string bytes = all.substr(0, n);
        std::string out = R"({"data":")";
        append_base64(out, bytes);
        EXPECT_EQ(out, R"({"data":")" + base64(bytes)) << n;
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(base64(bytes).size(), (n + 2) / 3 * 4) << n;
    }
}

} // namespace
} // namespace tarvex::platform
