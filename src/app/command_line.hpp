#pragma once

#include "app/config.hpp"

#include <optional>

namespace tarvex::app {

// Answers "--version" and "--help" (or "-h") on standard output, touching neither the
// display nor the network, and gives the exit status. Any other argument is left to GTK or
// ignored, and the result is nullopt: the program starts as usual.
std::optional<int> answer_command_line(const Config& config, int argc, char** argv);

} // namespace tarvex::app
