// The "resources" group: a page closing what it holds, and a document's resources going
// with the document.
#include "shell/plugins/resources.hpp"

#include "shell/resources.hpp"
#include "shell/scripts.hpp"

#include <glib.h>

namespace tarvex::shell {

namespace {

void close(Call& call) {
    auto rid = id_arg(call, "rid");
    if (!rid)
        return call.reply.reject(rid.error());
    if (!close_resource(call.page, *rid))
        return call.reply.reject("Resource " + std::to_string(*rid) + " not found");
    call.reply.resolve(nullptr);
}

} // namespace

Plugin resources_plugin() {
    Plugin plugin;
    plugin.name = "resources";
    plugin.commands = {{"close", close}};
    plugin.page_script = scripts::resources;
    plugin.document_gone = [](std::uint64_t window_id) {
        if (std::size_t n = forget_resources(window_id))
            g_debug("resources: %zu went with the document of window %llu", n,
                    static_cast<unsigned long long>(window_id));
    };
    return plugin;
}

} // namespace tarvex::shell
