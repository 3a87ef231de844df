// The page side of the command bridge.
//
// The relay runs in the bridge's own script world, in the top-level frame only. The page API
// (window.__DESKTOP__) runs in the page's world and talks to the relay through DOM events on
// the top-level document, which a cross-origin iframe cannot touch. The relay adds what the
// page cannot forge: the document's address at the moment of the call and a random key made
// for this document, which the native side checks and which tags everything sent back.
#include "shell/bridge.hpp"

#include "shell/scripts.hpp"

#include <string>

namespace tarvex::shell {

namespace {

void replace(std::string& text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
}

} // namespace

std::string relay_script() {
    std::string script(scripts::relay);
    replace(script, "CALL_LIMIT", std::to_string(call_limit));
    return script;
}

std::string page_api_script(const std::string& plugin_scripts) {
    std::string script(scripts::page_api);
    replace(script, "PLUGIN_SCRIPTS", plugin_scripts);
    return script;
}

} // namespace tarvex::shell
