/*
 * Checks that parse_semver splits or refuses a version text and that the sign of
 * compare_precedence orders two parsed versions. Ordering runs over a table of pairs, each parsed
 * and then compared in both directions. Parsing is checked on one version that has every part,
 * then on texts to refuse and on two that look wrong but must pass.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(SemVer, PrecedenceTable) {
    // Each pair in ascending precedence, as the standard orders them, pre-releases included.
    const std::vector<std::pair<const char*, const char*>> ascending = {
        {"0.5.0", "0.5.1"},
        {"0.5.0", "0.6.0"},
        {"0.5.0", "1.0.0"},
        {"0.9.9", "0.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"0.5.0", "0.5.1-beta"},
        {"0.5.0-rc.1", "0.5.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.9", "1.0.0-rc.10"},
        {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000"},
        {"1.0.0-1", "1.0.0-a"},
    };
    // Numeric identifiers compare by value: beta.2 comes before beta.11, though as text "11" sorts
    // first. The 20- and 21-digit rc numbers exceed 64 bits, so the order must hold without
    // fitting them into a std::uint64_t.
    for (const auto& [low, high] : ascending) {
        auto a = parse_semver(low), b = parse_semver(high);
        // A refused text gives a result that tests false; stopping here keeps the dereferences
        // below from touching an empty one.
        ASSERT_TRUE(a && b) << low << " / " << high;
        EXPECT_LT(compare_precedence(*a, *b), 0) << low << " < " << high;
        // The swapped call catches a comparison that answers negative whatever the order.
        EXPECT_GT(compare_precedence(*b, *a), 0) << high << " > " << low;
    }
    // Build metadata does not count.
    for (const auto& [x, y] : std::vector<std::pair<const char*, const char*>>{
             {"1.0.0+1", "1.0.0+2"}, {"0.5.0", "0.5.0+build.7"}, {"1.0.0-rc.1+a", "1.0.0-rc.1"}}) {
        auto a = parse_semver(x), b = parse_semver(y);
        ASSERT_TRUE(a && b) << x << " / " << y;
        EXPECT_EQ(compare_precedence(*a, *b), 0) << x << " = " << y;
    }
}

TEST(SemVer, ParsesPartsAndRefusesWhatIsNoVersion) {
    // Only the first hyphen opens the pre-release, so x-y stays one identifier, and build.007
    // keeps its zeros because build metadata is kept as text.
    auto v = parse_semver("12.3.45-rc.1.x-y+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 12u);
    EXPECT_EQ(v->minor, 3u);
    EXPECT_EQ(v->patch, 45u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, "build.007");

    for (const char* bad : {"",
                            "1",
                            "1.0",
                            "1.0.0.0",
                            "v1.0.0",
                            " 1.0.0",
                            "1.0.0 ",
                            "01.0.0",
                            "1.02.0",
                            "1.0.00",
                            "1.0.0-",
                            "1.0.0-01",
                            "1.0.0-a..b",
                            "1.0.0-a_b",
                            "1.0.0+",
                            "1.0.0+a..b",
                            "1.0.0+a+b",
                            "-1.0.0",
                            "1.a.0",
                            "18446744073709551616.0.0",
                            "1.0.0-rc.1\n"})
        EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
    // 2^64 - 1 is the largest major accepted; the refused list holds the number one above it.
    EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
    // The ban on leading zeros covers purely numeric identifiers; the letter makes 0a and 00a
    // alphanumeric.
    EXPECT_TRUE(parse_semver("1.0.0-0a.00a"));
}

} // namespace
} // namespace tarvex::platform
