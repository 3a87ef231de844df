#pragma once

#include <string_view>

// The shell's page scripts, compiled in from assets/js/{name}.js byte for byte. Each is also
// zero-terminated, so data() serves as a C string.
namespace tarvex::shell::scripts {

// The bridge: the relay in its own world ("CALL_LIMIT" stands for the call limit), and the
// page API ("PLUGIN_SCRIPTS" stands for every plugin's helpers).
extern const std::string_view relay;
extern const std::string_view page_api;

// Each plugin's page-side helpers, run with the page API as `D`.
extern const std::string_view resources;
extern const std::string_view app;
extern const std::string_view process;
extern const std::string_view opener;
extern const std::string_view updater;
extern const std::string_view window;
extern const std::string_view webview;
extern const std::string_view path;
extern const std::string_view image;
extern const std::string_view menu;
extern const std::string_view tray;
extern const std::string_view websocket;
extern const std::string_view http;

} // namespace tarvex::shell::scripts
