#pragma once

#include "shell/capability.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {

// A local page, stored Brotli-compressed in the program.
struct Asset {
    std::string path; // "/splashscreen.html"
    std::string mime_type;
    std::string_view brotli;
};

// What the application is, compiled in and handed to the shell at start-up.
struct Context {
    std::string product_name;
    std::string version;
    // The build package's name; an update's signature names it with the version it carries.
    std::string package_name;
    // Names the directories where web content keeps its data (cookies, local storage).
    std::string identifier;
    std::vector<Asset> assets;
    // Square RGBA pixels, row by row; both empty for no icon.
    std::string_view window_icon_rgba;
    int window_icon_size = 0;
    std::vector<Capability> capabilities;
    // Settings per facility, keyed by its name.
    nlohmann::json plugin_config = nlohmann::json::object();
};

} // namespace tarvex::shell
