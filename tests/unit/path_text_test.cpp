#include "shell/plugins/path.hpp"

#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvex::shell {
namespace {

struct Case {
    const char* path;
    const char* basename;
    const char* dirname;
    const char* extname;
    bool absolute;
    const char* normalized;
};

TEST(PathText, OnePathTakenApart) {
    const Case cases[] = {
        {"", "", ".", "", false, "."},
        {"/", "", "/", "", true, "/"},
        {"//", "", "/", "", true, "/"},
        {".", ".", ".", "", false, "."},
        {"..", "..", ".", "", false, ".."},
        {"a", "a", ".", "", false, "a"},
        {"a/", "a", ".", "", false, "a/"},
        {"/a", "a", "/", "", true, "/a"},
        {"/a/b.txt", "b.txt", "/a", ".txt", true, "/a/b.txt"},
        {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz", true, "/a/b.tar.gz"},
        {"/a//b//", "b", "/a", "", true, "/a/b/"},
        {"a/b/../../..", "..", "a/b/../..", "", false, ".."},
        {"/a/b/../../../c", "c", "/a/b/../../..", "", true, "/c"},
        {"./a/./b/.", ".", "./a/./b", "", false, "a/b"},
        {"a/..", "..", "a", "", false, "."},
        {"a/../", "..", "a", "", false, "./"},
        {"../a", "a", "..", "", false, "../a"},
        {"/home/u/.profile", ".profile", "/home/u", "", true, "/home/u/.profile"},
        {"/home/u/.config.bak", ".config.bak", "/home/u", ".bak", true, "/home/u/.config.bak"},
        {"file.", "file.", ".", ".", false, "file."},
        {"...", "...", ".", "", false, "..."},
        {"/x/y z/é.md", "é.md", "/x/y z", ".md", true, "/x/y z/é.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_basename(c.path), c.basename) << c.path;
        EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
        EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
        EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
        EXPECT_EQ(path_normalize(c.path), c.normalized) << c.path;
    }
}

TEST(PathText, BasenameStripsAnExtensionOnlyWhenSomethingIsLeft) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"/a/b.txt", ".txt", "b"},    {"/a/b.txt/", ".txt", "b"},  {"/a/b.txt", "txt", "b."},
        {"/a/b.txt", ".md", "b.txt"}, {"/a/.txt", ".txt", ".txt"}, {"/a/b.txt", "b.txt", "b.txt"},
        {"/a/b.txt", "", "b.txt"},
    };
    for (const auto& [path, ext, expected] : cases)
        EXPECT_EQ(path_basename(path, ext), expected) << path << " " << ext;
}

TEST(PathText, JoinAndResolve) {
    using List = std::vector<std::string>;
    const std::vector<std::pair<List, const char*>> joins = {
        {{}, "."},
        {{"", ""}, "."},
        {{"a", "b", "c"}, "a/b/c"},
        {{"/a", "b/", "../c"}, "/a/c"},
        {{"a", "/b"}, "a/b"},
        {{"/", "a", "", "b/"}, "/a/b/"},
        {{"a", "..", ".."}, ".."},
    };
    for (const auto& [parts, expected] : joins)
        EXPECT_EQ(path_join(parts), expected) << testing::PrintToString(parts);

    const std::vector<std::pair<List, const char*>> resolves = {
        {{}, "/work/dir"},
        {{""}, "/work/dir"},
        {{"a/b/"}, "/work/dir/a/b"},
        {{"../x"}, "/work/x"},
        {{"/etc", "passwd"}, "/etc/passwd"},
        {{"/a", "/b", "c"}, "/b/c"},
        {{"/a", "..", "..", ".."}, "/"},
        {{"a", "/"}, "/"},
        {{"x", "", "/a", "", "b", ""}, "/a/b"},
        {{"", "/"}, "/"},
    };
    for (const auto& [parts, expected] : resolves)
        EXPECT_EQ(path_resolve(parts, "/work/dir"), expected) << testing::PrintToString(parts);
}

// Inputs as large as a page call can carry: millions of ".." parts, a path of the same size.
// Linear work takes a fraction of a second even under the sanitizers; work that copies a
// prefix per part takes hours.
TEST(PathText, CallSizedInputsInTime) {
    const std::size_t n = call_limit / 5;
    const std::vector<std::string> parts(n, "..");
    std::string path;
    for (std::size_t i = 0; i < n; ++i)
        path += "../";
    const auto bound = std::chrono::seconds(10);
    auto timed = [&](const char* name, auto f, auto expected) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f(), expected) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << name;
    };
    timed(
        "resolve", [&] { return path_resolve(parts, "/work/dir"); }, std::string("/"));
    auto then_absolute = parts;
    then_absolute.push_back("/x");
    timed(
        "resolve, then absolute", [&] { return path_resolve(then_absolute, "/w"); },
        std::string("/x"));
    timed(
        "join", [&] { return path_join(parts).size(); }, 3 * n - 1);
    timed(
        "normalize", [&] { return path_normalize(path).size(); }, 3 * n);
    timed(
        "dirname", [&] { return path_dirname(path).size(); }, 3 * n - 4);
    timed(
        "basename", [&] { return path_basename(path); }, std::string(".."));
    timed(
        "extname", [&] { return path_extname(path); }, std::string());
}

} // namespace
} // namespace tarvex::shell
