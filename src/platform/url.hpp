#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform {

// The parts of an absolute address, as written (percent-escapes kept), host in lower case,
// a scheme's default port given as "".
struct UrlParts {
    std::string scheme, username, password, host, port, path, query, fragment;
};

std::optional<UrlParts> parse_url(std::string_view url);
// The host as a resolver takes it: an IPv6 literal without its brackets.
std::string bare_host(const UrlParts& url);

} // namespace tarvex::platform
