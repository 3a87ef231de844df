// The build settings compiled into the shipped executable.

#include "app/config.hpp"

namespace tarvex::app {

const Config& embedded_config() {
    static const Config config{.dashboard_url = TARVEX_DASHBOARD_URL,
                               .release_host = TARVEX_RELEASE_HOST,
                               .update_host = TARVEX_UPDATE_HOST,
                               .updater_pubkey = TARVEX_UPDATER_PUBKEY,
                               .bundle_id = TARVEX_BUNDLE_ID,
                               .self_update = TARVEX_SELF_UPDATE != 0,
                               .admit_development_server = TARVEX_DEVELOPMENT_BUILD != 0};
    return config;
}

} // namespace tarvex::app
