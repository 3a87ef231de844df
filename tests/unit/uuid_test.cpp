/*
 * Checks the text that uuid_v4 returns: its layout, its fixed version and variant digits, and the
 * spread of its random digits. The tests draw many values, since a single one could look right by
 * chance.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tarvex::platform::uuid_v4;

constexpr std::string_view lower_hex = "0123456789abcdef";

// Groups of 8, 4, 4, 4 and 12 digits put hyphens at 8, 8 + 1 + 4 = 13, 18 and 23.
bool is_hyphen_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

TEST(UuidV4, HasTheCanonicalLowerCaseShape) {
    for (int n = 0; n < 500; ++n) {
        const auto u = uuid_v4();
        // The fixed indexes 14 and 19 read below rely on this length, so a wrong one ends the
        // test.
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t i = 0; i < u.size(); ++i) {
            if (is_hyphen_position(i))
                ASSERT_EQ(u[i], '-') << u;
            else
                ASSERT_NE(lower_hex.find(u[i]), std::string_view::npos) << u;
        }
        EXPECT_EQ(u[14], '4') << "version nibble in " << u;
        // The variant sets the top two bits to 10, leaving 1000 to 1011, or 8 to b.
        EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos)
            << "variant nibble in " << u;
    }
}

TEST(UuidV4, DrawsAreDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(seen.insert(uuid_v4()).second);
}

TEST(UuidV4, RandomPositionsTakeEveryHexDigitAndTheVariantAllFourValues) {
    // Over 2000 draws a random position misses a given digit with odds of about 1e-56;
    // a stuck bit or a mask that clears too much leaves digits unseen.
    std::vector<std::set<char>> seen(36);
    for (int n = 0; n < 2000; ++n) {
        const auto u = uuid_v4();
        // A longer string would index past the 36 sets.
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t i = 0; i < u.size(); ++i)
            seen[i].insert(u[i]);
    }
    for (std::size_t i = 0; i < 36; ++i) {
        // Hyphens and the version digit never vary, so they would fail the count of 16.
        if (is_hyphen_position(i) || i == 14)
            continue;
        if (i == 19)
            EXPECT_EQ(seen[i], (std::set<char>{'8', '9', 'a', 'b'}));
        else
            EXPECT_EQ(seen[i].size(), 16u) << "position " << i;
    }
}

} // namespace
