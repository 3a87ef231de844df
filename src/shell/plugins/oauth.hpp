#pragma once

#include "platform/result.hpp"
#include "shell/plugin.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::shell {

// The stock "oauth" group: a one-shot HTTP listener on 127.0.0.1 that catches a browser's
// sign-in redirect. It has no page-side helper; the page calls it through invoke:
//
//   invoke("plugin:oauth|start", {config: {ports: [p, ...], response: "text"}})
//     Both members are optional. `ports`: the ports to try in order, the first that binds
//     is taken; absent or empty, the system picks a free one. `response`: plain text shown
//     on the page the browser gets (HTML-escaped). Resolves with the port number.
//   invoke("plugin:oauth|cancel", {port: p})
//     Closes that listener; rejects when none is open on the port.
//
// Only a GET decides the flow, as the browser's redirect: the browser gets a short page,
// every window gets the event "oauth://url" with the address
// "http://127.0.0.1:{port}{target}", and the listener closes; a GET whose target is no
// address emits "oauth://invalid-url" with the reason instead, and also closes it. Every
// other request is refused on its own connection and the listener keeps waiting: a head
// over 16 KiB with 431, a malformed request line with 400, other methods with 405. A
// connection from a process of another user is refused with 403 before it is read. A
// connection that has not sent a whole head within 10 seconds is dropped. A listener lives
// until its redirect, its cancel, or until the document that started it goes.
Plugin oauth_plugin();

struct OAuthRequestLine {
    std::string method, target;
};

// A request line as the listener reads it: a token method, a target, and HTTP/1.x. The
// error names the part that is wrong.
platform::Result<OAuthRequestLine> parse_request_line(std::string_view line);
// The address a redirect's target makes on this port: an origin-form target of visible
// ASCII that parses as a URL. The error is the reason the page hears.
platform::Result<std::string> redirect_address(std::uint16_t port, std::string_view target);

} // namespace tarvex::shell
