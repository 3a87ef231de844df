/*
 * Checks a timestamp formatter against a table of seconds and nanoseconds paired with the exact
 * text expected, and a clock reader against the C library's time. Each table row becomes a test of
 * its own, so one wrong row fails alone and the rest still run. The clock test brackets its call
 * between two readings of std::time, because no single value can be expected.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

namespace {

using tarvex::platform::rfc3339;
using tarvex::platform::utc_now;
using tarvex::platform::UtcTime;

struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing row is then named by its input, such as `0s 1000000ns`.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.seconds << "s " << c.nanoseconds << "ns";
}

// Seconds cross-checked with `date -u -d @SECONDS`.
const Case cases[] = {
    {0, 0, "1970-01-01T00:00:00+00:00"},
    {1797804611, 0, "2026-12-20T22:10:11+00:00"},
    // The fraction takes the fewest of 3, 6 or 9 digits that hold it exactly.
    {1797804611, 500000000, "2026-12-20T22:10:11.500+00:00"},
    {1797804611, 120000000, "2026-12-20T22:10:11.120+00:00"},
    {1797804611, 10000000, "2026-12-20T22:10:11.010+00:00"},
    {1797804611, 999000000, "2026-12-20T22:10:11.999+00:00"},
    {1797804611, 123456000, "2026-12-20T22:10:11.123456+00:00"},
    {1797804611, 1000, "2026-12-20T22:10:11.000001+00:00"},
    {1797804611, 100000, "2026-12-20T22:10:11.000100+00:00"},
    {1797804611, 1, "2026-12-20T22:10:11.000000001+00:00"},
    {1797804611, 123456789, "2026-12-20T22:10:11.123456789+00:00"},
    {1797804611, 999999999, "2026-12-20T22:10:11.999999999+00:00"},
    {0, 1000000, "1970-01-01T00:00:00.001+00:00"},
    // Calendar edges.
    {946684799, 0, "1999-12-31T23:59:59+00:00"},
    {951782400, 0, "2000-02-29T00:00:00+00:00"},
    {1709210096, 0, "2024-02-29T12:34:56+00:00"},
    {1709251200, 0, "2024-03-01T00:00:00+00:00"},
    {4107542399, 0, "2100-02-28T23:59:59+00:00"},
    {4107542400, 0, "2100-03-01T00:00:00+00:00"},
    {253402300799, 999000000, "9999-12-31T23:59:59.999+00:00"},
    // Before the epoch the time of day still counts forward from midnight.
    {-1, 0, "1969-12-31T23:59:59+00:00"},
    {-86400, 0, "1969-12-31T00:00:00+00:00"},
    {-2208988800, 500000000, "1900-01-01T00:00:00.500+00:00"},
};

class Rfc3339 : public testing::TestWithParam<Case> {};

TEST_P(Rfc3339, Formats) {
    const auto& c = GetParam();
    const auto text = rfc3339(UtcTime{c.seconds, c.nanoseconds});
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find('Z'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, Rfc3339, testing::ValuesIn(cases));

TEST(UtcNow, IsTheCurrentTimeWithAValidFraction) {
    const std::int64_t before = std::time(nullptr);
    const auto now = utc_now();
    const std::int64_t after = std::time(nullptr);
    // One second of slack on each side covers the two clocks disagreeing near a tick: with before
    // and after both 100, 99 to 101 pass.
    EXPECT_GE(now.seconds, before - 1);
    EXPECT_LE(now.seconds, after + 1);
    // A fraction of 1000000000 would be a whole second, which belongs in seconds.
    EXPECT_LT(now.nanoseconds, 1000000000u);
}

} // namespace
