#include "server/command_args.hpp"
#include "support/command_cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace server = tarvex::server;
using nlohmann::json;

TEST(CommandShape, ArgumentsAndConfigurationForEveryCommandShape) {
    for (const auto& c : tarvex::test::command_cases) {
        SCOPED_TRACE(c.command + " " + c.body);
        auto shape = server::command_shape(c.command, json::parse(c.body), "F");
        ASSERT_TRUE(shape) << shape.error();
        EXPECT_EQ(shape->args, c.args);
        // value_or lets a table row write "no configuration" as an empty string.
        EXPECT_EQ(shape->config.value_or(""), c.config);
        // Only the commands whose file the program may rewrite hand it back.
        const bool rewrites =
            c.command == "init" || c.command == "import" || c.command == "refresh";
        EXPECT_EQ(shape->read_back, rewrites);
    }
}

TEST(CommandShape, CommandsNeedingConfigurationRefuseBodiesWithoutIt) {
    for (const auto& [command, body] : tarvex::test::config_refusal_cases) {
        auto shape = server::command_shape(command, json::parse(body), "F");
        ASSERT_FALSE(shape) << command << " " << body;
        EXPECT_EQ(shape.error(), "missing 'config' in body for command '" + command + "'");
    }
}

TEST(CommandShape, AConfigurationThatCannotBeWrittenAsJsonIsRefused) {
    // Text that is not UTF-8 has no JSON form.
    const json body = {{"config", std::string("\xff")}};
    auto shape = server::command_shape("plan", body, "F");
    ASSERT_FALSE(shape);
    // rfind from position 0 can match only at the very start, so this tests a prefix and leaves
    // the reason after it open.
    EXPECT_EQ(shape.error().rfind("failed to serialize config: ", 0), 0u) << shape.error();
}

// Only a run that has a configuration file makes a directory, and only then the temporary
// directory itself when it is missing.
TEST(CommandShape, OnlyARunWithAFileMakesADirectory) {
    namespace fs = std::filesystem;
    const auto root = fs::temp_directory_path() / "tarvex-args-test";
    const auto tmp = root / "missing" / "tmp";
    fs::remove_all(root);
    setenv("TMPDIR", tmp.c_str(), 1);
    auto built = server::build_args_with_tempfile("test", json::object());
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->temp_dir);
    EXPECT_FALSE(fs::exists(root)) << "\"test\" made the temporary directory";
    for (const char* command : {"plan", "import"}) {
        auto refused = server::build_args_with_tempfile(command, json::object());
        EXPECT_FALSE(refused) << command;
        EXPECT_FALSE(fs::exists(root)) << "a refused " << command << " made a directory";
    }
    built = server::build_args_with_tempfile("init", json::object());
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->temp_dir);
    EXPECT_EQ(built->temp_dir->parent_path(), tmp);
    EXPECT_TRUE(fs::exists(*built->temp_dir / "tarvex.jsonc"));
    server::remove_run_dir(built->temp_dir);
    EXPECT_TRUE(fs::is_empty(tmp));
    unsetenv("TMPDIR");
    fs::remove_all(root);
}

// What a killed launch left goes at the next start: run directories nobody holds. Everything
// else stays: a live run's directory (its lock is held), what only looks like a run's name,
// what is not a directory, and a link with what it points to.
TEST(RunDirs, StartUpRemovesOnlyRunDirectoriesNobodyHolds) {
    namespace fs = std::filesystem;
    const auto tmp = fs::temp_directory_path() / "tarvex-sweep-test";
    fs::remove_all(tmp);
    fs::create_directories(tmp / "elsewhere");
    std::ofstream(tmp / "elsewhere" / "kept");
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string id = "-0f8e9c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5";
    enum Kind { Dir, HeldDir, File, Link };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {"tarvex" + id + "0", Dir, true},
        {"tarvex" + id + "1", HeldDir, false},
        {"tarvex" + id + "2", File, false},
        {"tarvex" + id + "3", Link, false},
        {"tarvex-0F8E9C2A-1B3D-4E5F-8A9B-0C1D2E3F4A54", Dir, false},
        {"tarvex" + id + "55", Dir, false},
        {"tarvex" + id, Dir, false},
        {"tarvex-install", Dir, false},
        {"tarvex-test-1234-Name", Dir, false},
        {"other" + id + "6", Dir, false},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        const auto path = tmp / c.name;
        if (c.kind == File) {
            std::ofstream(path) << "x";
        } else if (c.kind == Link) {
            fs::create_directory_symlink(tmp / "elsewhere", path);
        } else {
            fs::create_directory(path);
            std::ofstream(path / "tarvex.jsonc") << "{}";
        }
        if (c.kind == HeldDir) {
            // Another open of the directory: as another process's lock would, it stops ours.
            const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
    }
    auto live = server::build_args_with_tempfile("init", json::object());
    ASSERT_TRUE(live && live->temp_dir) << (live ? "" : live.error());

    server::remove_abandoned_run_dirs();
    for (const auto& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(tmp / c.name)), c.removed) << c.name;
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "kept"));
    EXPECT_TRUE(fs::exists(*live->temp_dir / "tarvex.jsonc")) << "a live run's directory went";

    // Once its holder is gone, a held directory is a leftover too.
    for (int fd : held)
        close(fd);
    server::remove_abandoned_run_dirs();
    EXPECT_FALSE(fs::exists(tmp / cases[1].name));
    server::remove_run_dir(live->temp_dir);
    EXPECT_FALSE(fs::exists(*live->temp_dir));

    // A missing temporary directory is not made for a look.
    setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    server::remove_abandoned_run_dirs();
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    unsetenv("TMPDIR");
    fs::remove_all(tmp);
}

} // namespace
