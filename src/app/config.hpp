#pragma once

#include <string>

namespace tarvex::app {

// The compiled-in build settings. The executable links one definition of
// embedded_config(); another executable (a demo, the GUI tests) can link its own.
struct Config {
    std::string dashboard_url;
    std::string release_host;
    std::string update_host;
    std::string updater_pubkey;
    std::string bundle_id;
};

const Config& embedded_config();

// scheme://host[:port] of an absolute address.
std::string origin_of(const std::string& url);

} // namespace tarvex::app
