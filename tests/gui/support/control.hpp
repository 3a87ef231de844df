#pragma once

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tarvex::test {

// Inside the application under test: answers the test's requests arriving on fd, one JSON
// object a line, on the GTK thread, after sending `hello` as the first line. Requests look
// at windows, evaluate scripts in pages, press keys, take screenshots and emit events.
void serve_control(int fd, const shell::AppHandle& app, nlohmann::json hello);

} // namespace tarvex::test
