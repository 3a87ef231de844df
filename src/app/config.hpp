#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvex::app {

// The compiled-in build settings. The executable links one definition of
// embedded_config(); another executable (a demo, the GUI tests) can link its own.
struct Config {
    std::string dashboard_url;
    std::string release_host;
    std::string update_host;
    std::string updater_pubkey;
    std::string bundle_id;
    // Told this launch's secret and port once they are made. The shipped executable leaves
    // it empty; an embedder such as the test launcher uses it instead of any log or argument.
    std::function<void(std::string_view secret, std::uint16_t port)> on_launch;
};

const Config& embedded_config();

// scheme://host[:port] of an absolute address.
std::string origin_of(const std::string& url);

} // namespace tarvex::app
