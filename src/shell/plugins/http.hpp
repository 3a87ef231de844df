#pragma once

#include "shell/plugin.hpp"

namespace tarvex::shell {

// The stock "http" group: fetch, fetch_send and fetch_read_body, an HTTP client on the
// runtime limited to the addresses of the caller's "plugin:http|fetch" scope, checked on
// the request's address and on every redirect.
Plugin http_plugin();

} // namespace tarvex::shell
