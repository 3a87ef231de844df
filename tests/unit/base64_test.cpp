// Base64 as the page decodes it: the standard alphabet with padding, appended after what a
// text already holds.
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(Base64, EncodesEveryRemainderAndAppendsAfterTheText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x80\x7f", 4), "AP+Afw=="},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [raw, encoded] : cases) {
        EXPECT_EQ(base64(raw), encoded) << raw;
        std::string text = "ab\n";
        append_base64(text, raw);
        EXPECT_EQ(text, "ab\n" + encoded) << raw;
    }
}

} // namespace
} // namespace tarvex::platform
