#pragma once

#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::server {

// What a command and its request body become, before anything exists on disk.
struct CommandShape {
    std::vector<std::string> args;
    std::optional<std::string> config; // the configuration file's bytes, when it has one
    bool read_back = false;            // the finish carries the file as the program left it
};

// `config_path` is the file's path as the arguments name it. Fails for a command that needs
// a configuration the body does not hold. Not for "terminal".
platform::Result<CommandShape> command_shape(const std::string& command, const nlohmann::json& body,
                                             const std::string& config_path);

struct CommandArgs {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> temp_dir;
    bool read_back = false;
};

// The shape, with its configuration file written into a fresh owner-only directory.
platform::Result<CommandArgs> build_args_with_tempfile(const std::string& command,
                                                       const nlohmann::json& body);

// Removes a run's directory at its run's end (nothing when there is none), and those of
// ended runs whose removal failed before. A directory that cannot be removed now is tried
// again at the next run's end, and at the exit.
void remove_run_dir(const std::optional<std::filesystem::path>& dir);

// Removes the run directories in the temporary directory that no live process holds: those
// of a launch that was killed or crashed. Another running launch's stay.
void remove_abandoned_run_dirs();

// The configuration as written to "tarvex.jsonc": two-space indentation, sorted keys.
std::string pretty_config(const nlohmann::json& config);

} // namespace tarvex::server
