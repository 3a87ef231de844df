#pragma once

#include "app/config.hpp"

namespace tarvex::app {

// Starts the application and ends the process when it is over; never returns. GTK takes
// its own options from the arguments; the rest are ignored.
[[noreturn]] void run(const Config& config, int argc = 0, char** argv = nullptr);

} // namespace tarvex::app
