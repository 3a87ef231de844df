#include "app/config.hpp"

namespace tarvex::app {

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, host_end);
}

} // namespace tarvex::app
