#pragma once

#include "platform/result.hpp"
#include "shell/call.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tarvex::shell {

// A stock facility: commands the page names "plugin:{name}|{command}", and the page-side
// helpers it adds to the page API.
struct Plugin {
    std::string name;
    std::map<std::string, CommandHandler> commands;
    // Runs in every top-level document after the core page API, with that API as `D`.
    std::string page_script;
    // Runs on the GTK thread before the application's set-up hook; an error stops the start.
    std::function<platform::Status(const AppHandle&)> setup;
    // On the GTK thread when a window's document goes (a new one commits, or the window
    // closes): what the page opened must not outlive it.
    std::function<void(std::uint64_t window_id)> document_gone;
};

} // namespace tarvex::shell
