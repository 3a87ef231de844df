#pragma once

#include "app/config.hpp"

namespace tarvex::app {

// Starts the application and ends the process when it is over; never returns.
[[noreturn]] void run(const Config& config);

} // namespace tarvex::app
