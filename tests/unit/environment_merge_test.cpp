#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;
using Entries = std::vector<std::string>;

Entries merged(Entries base, const Vars& set) {
    std::vector<char*> array;
    for (auto& entry : base)
        array.push_back(entry.data());
    array.push_back(nullptr);
    return Environment(array.data(), set).entries;
}

TEST(EnvironmentMerge, TheGivenVariablesGoOverOursInPlace) {
    struct Case {
        const char* what;
        Entries base;
        Vars set;
        Entries expected;
    };
    const std::vector<Case> cases = {
        {"nothing given", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
        {"a new name follows ours", {"A=1"}, {{"C", "3"}}, {"A=1", "C=3"}},
        {"new names keep the order given", {}, {{"Z", "1"}, {"A", "2"}}, {"Z=1", "A=2"}},
        {"a known name keeps its place",
         {"A=1", "B=2", "C=3"},
         {{"B", "x"}},
         {"A=1", "B=x", "C=3"}},
        {"an empty value is a value", {"A=1"}, {{"A", ""}}, {"A="}},
        {"a name given twice takes the last value",
         {"A=1"},
         {{"B", "1"}, {"B", "2"}},
         {"A=1", "B=2"}},
        {"twice, over ours", {"B=0", "A=1"}, {{"B", "1"}, {"B", "2"}}, {"B=2", "A=1"}},
        {"ours twice: one entry is left, in the first place",
         {"A=1", "B=2", "A=3"},
         {{"A", "x"}},
         {"A=x", "B=2"}},
        {"a name is matched whole, not as a prefix",
         {"PATH=/bin", "PATHX=1"},
         {{"PATH", "/usr/bin"}},
         {"PATH=/usr/bin", "PATHX=1"}},
        {"a value with = in it", {"A=1"}, {{"A", "b=c"}}, {"A=b=c"}},
        {"an entry without = stays as it is", {"ODD", "A=1"}, {{"A", "2"}}, {"ODD", "A=2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merged(c.base, c.set), c.expected) << c.what;
}

TEST(EnvironmentMerge, ValuesAndTheExecArray) {
    Entries base = {"HOME=/home/u", "PATH=/bin", "EMPTY="};
    std::vector<char*> array;
    for (auto& entry : base)
        array.push_back(entry.data());
    array.push_back(nullptr);
    Environment env(array.data(), {{"PATH", "/opt/bin:/bin"}});
    EXPECT_EQ(env.value("PATH"), "/opt/bin:/bin");
    EXPECT_EQ(env.value("EMPTY"), "");
    EXPECT_EQ(env.value("PAT"), std::nullopt);
    EXPECT_EQ(env.value("NONE"), std::nullopt);

    auto pointers = env.pointers();
    ASSERT_EQ(pointers.size(), 4u);
    EXPECT_STREQ(pointers[1], "PATH=/opt/bin:/bin");
    EXPECT_EQ(pointers.back(), nullptr);
    // No base at all: only what was given.
    EXPECT_EQ(Environment(nullptr, {{"A", "1"}}).entries, Entries{"A=1"});
}

} // namespace
} // namespace tarvex::platform
