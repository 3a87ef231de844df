#include "app/config.hpp"

namespace tarvex::app {

const Config& embedded_config() {
    static const Config config{TARVEX_DASHBOARD_URL,  TARVEX_RELEASE_HOST, TARVEX_UPDATE_HOST,
                               TARVEX_UPDATER_PUBKEY, TARVEX_BUNDLE_ID,    {}};
    return config;
}

} // namespace tarvex::app
