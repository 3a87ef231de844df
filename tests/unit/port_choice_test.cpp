#include "app/port_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

namespace {

using tarvex::app::shuffled_candidates;
using Order = std::array<std::uint16_t, 5>;

TEST(ShuffledCandidates, IsAPermutationOfTheFiveCandidatePorts) {
    const Order expected = {51050, 51051, 51052, 51053, 51054};
    for (int i = 0; i < 500; ++i) {
        auto order = shuffled_candidates();
        std::sort(order.begin(), order.end());
        ASSERT_EQ(order, expected);
    }
}

TEST(ShuffledCandidates, ReachesEveryOrderRoughlyEvenly) {
    // 12000 shuffles: about 100 of each of the 120 orders, standard deviation about 10.
    // A shuffle that can only make some orders (such as one that never leaves an element
    // in place) misses orders outright; the limits below sit six deviations out.
    constexpr int shuffles = 12000;
    std::map<Order, int> counts;
    for (int i = 0; i < shuffles; ++i)
        ++counts[shuffled_candidates()];
    ASSERT_EQ(counts.size(), 120u);
    for (const auto& [order, n] : counts) {
        EXPECT_GT(n, 40) << order[0] << ' ' << order[1] << ' ' << order[2] << ' ' << order[3] << ' '
                         << order[4];
        EXPECT_LT(n, 160) << order[0] << ' ' << order[1] << ' ' << order[2] << ' ' << order[3]
                          << ' ' << order[4];
    }
}

} // namespace
