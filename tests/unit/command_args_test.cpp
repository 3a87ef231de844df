/*
 * Checks how a command name and its JSON body turn into arguments, an optional configuration and a
 * read-back flag, and which bodies are refused. Shared case tables drive the first two tests. The
 * last test runs the step that can create a directory, with TMPDIR pointing at an empty directory
 * so that anything left behind shows.
 */
#include "server/command_args.hpp"
#include "support/command_cases.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

TEST(CommandShape, TheTestCommandMakesNoDirectory) {
    const auto tmp = std::filesystem::temp_directory_path() / "tarvex-args-test";
    // An interrupted run may have left files here, which would fail the is_empty checks.
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    // Set after tmp is computed, because temp_directory_path itself reads TMPDIR.
    setenv("TMPDIR", tmp.c_str(), 1);
    auto built = server::build_args_with_tempfile("test", json::object());
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->temp_dir);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    auto refused = server::build_args_with_tempfile("plan", json::object());
    EXPECT_FALSE(refused);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a refused command left a directory";
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp);
}

} // namespace
