#include "platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tarvex::platform::fill_random;
using tarvex::platform::generate_secret;
using tarvex::platform::random_up_to;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(GenerateSecret, Is32LettersAndDigits) {
    for (int i = 0; i < 200; ++i) {
        auto s = generate_secret();
        ASSERT_EQ(s.size(), 32u) << s;
        for (char c : s)
            ASSERT_NE(alphabet.find(c), std::string_view::npos) << "unexpected byte in " << s;
    }
}

TEST(GenerateSecret, DrawsAreDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(seen.insert(generate_secret()).second);
}

TEST(GenerateSecret, UsesEveryCharacterRoughlyEvenly) {
    // 64000 characters: about 1032 of each. A missing or doubled character (an index
    // folded by remainder, an off-by-one alphabet) lands far outside half to one and a
    // half times that; honest draws stay within a few dozen.
    std::map<char, int> counts;
    constexpr int draws = 2000;
    for (int i = 0; i < draws; ++i)
        for (char c : generate_secret())
            ++counts[c];
    ASSERT_EQ(counts.size(), alphabet.size());
    const double expected = draws * 32.0 / 62.0;
    for (auto [c, n] : counts) {
        EXPECT_GT(n, expected * 0.5) << "character " << c;
        EXPECT_LT(n, expected * 1.5) << "character " << c;
    }
}

TEST(RandomUpTo, ZeroBoundIsAlwaysZero) {
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(random_up_to(0), 0u);
}

TEST(RandomUpTo, CoversEveryValueOfSmallBoundsInclusively) {
    // Each bucket expects draws / (bound + 1) hits; the limits sit at half and one and a
    // half times that, over ten standard deviations away.
    constexpr int draws = 10000;
    for (std::uint32_t bound : {1u, 2u, 4u, 6u, 9u}) {
        std::vector<int> counts(bound + 1, 0);
        for (int i = 0; i < draws; ++i) {
            auto v = random_up_to(bound);
            ASSERT_LE(v, bound);
            ++counts[v];
        }
        const double expected = double(draws) / (bound + 1);
        for (std::uint32_t v = 0; v <= bound; ++v) {
            EXPECT_GT(counts[v], expected * 0.5) << "bound " << bound << " value " << v;
            EXPECT_LT(counts[v], expected * 1.5) << "bound " << bound << " value " << v;
        }
    }
}

TEST(RandomUpTo, RejectsRatherThanFoldsLargeRanges) {
    // With 3 * 2^30 values, taking a 32-bit draw modulo the range would put half of all
    // results below 2^30; uniform draws put a third there.
    constexpr std::uint32_t bound = 3u * (1u << 30) - 1;
    constexpr int draws = 3000;
    int low = 0;
    for (int i = 0; i < draws; ++i) {
        auto v = random_up_to(bound);
        ASSERT_LE(v, bound);
        if (v < (1u << 30))
            ++low;
    }
    EXPECT_GT(low, draws / 6);
    EXPECT_LT(low, draws * 5 / 12);
}

TEST(RandomUpTo, FullRangeReachesBothHalves) {
    bool low = false, high = false;
    for (int i = 0; i < 200 && !(low && high); ++i)
        (random_up_to(UINT32_MAX) < 0x80000000u ? low : high) = true;
    EXPECT_TRUE(low);
    EXPECT_TRUE(high);
}

TEST(FillRandom, FillsBuffersLargerThanOneKernelRead) {
    // Some kernels hand out at most 32 MiB - 1 per getrandom call; the tail is only filled
    // when short reads are continued.
    std::vector<unsigned char> buf(40u << 20, 0);
    fill_random(buf.data(), buf.size());
    constexpr std::size_t block = 4096;
    for (std::size_t at = 0; at < buf.size(); at += block) {
        auto begin = buf.begin() + static_cast<std::ptrdiff_t>(at);
        ASSERT_TRUE(std::any_of(begin, begin + block, [](unsigned char b) { return b != 0; }))
            << "4 KiB block at offset " << at << " left zero";
    }
}

TEST(FillRandom, EmptyRequestIsFine) {
    unsigned char byte = 0xa5;
    fill_random(&byte, 0);
    EXPECT_EQ(byte, 0xa5);
}

} // namespace
