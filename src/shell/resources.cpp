/*
 * Keeps one table of objects that pages hold by number and lets only the document that entered an
 * object look it up or drop it. An object's own rid mirrors its entry: nonzero while held, 0 once
 * taken out. Entries leave through the page's close call, or together when the window's document
 * goes.
 */
#include "shell/resources.hpp"
#include "shell/scripts.hpp"

#include <map>

namespace tarvex::shell {

namespace {

// GTK thread only.
std::map<std::uint64_t, std::shared_ptr<Resource>> table;
// Starts at 1, so 0 stays free to mean "not held".
std::uint64_t next_rid = 1;

bool same_document(const PageTarget& a, const PageTarget& b) {
    return a.window_id == b.window_id && a.document_key == b.document_key;
}

} // namespace

std::size_t resources_held(const PageTarget& owner) {
    std::size_t n = 0;
    for (const auto& [rid, resource] : table)
        n += same_document(resource->owner, owner);
    return n;
}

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

platform::Result<std::uint64_t> add_resource(const PageTarget& owner,
                                             std::shared_ptr<Resource> resource) {
    // With 4095 held the entry succeeds; with 4096 it is refused before an id is used up.
    if (resources_held(owner) >= resource_limit)
        return platform::Result<std::uint64_t>::failure(
            "Too many resources: a page may hold at most " + std::to_string(resource_limit));
    std::uint64_t rid = next_rid++;
    resource->owner = owner;
    resource->rid = rid;
    table[rid] = std::move(resource);
    return rid;
}

platform::Result<std::uint64_t> resource_id(const PageTarget& caller,
                                            const std::shared_ptr<Resource>& resource) {
    if (!same_document(resource->owner, caller))
        return platform::Result<std::uint64_t>::failure("Resource not found");
    // A closed resource has rid 0, so it gets a fresh id and counts against the limit again.
    if (resource->rid && table.count(resource->rid))
        return resource->rid;
    return add_resource(caller, resource);
}

std::shared_ptr<Resource> find_resource(const PageTarget& caller, std::uint64_t rid) {
    auto it = table.find(rid);
    // Another document's id gives the same null as an unknown one.
    if (it == table.end() || !same_document(it->second->owner, caller))
        return nullptr;
    return it->second;
}

bool close_resource(const PageTarget& caller, std::uint64_t rid) {
    auto it = table.find(rid);
    if (it == table.end() || !same_document(it->second->owner, caller))
        return false;
    // Taken out first: a destructor may free further resources.
    auto resource = std::move(it->second);
    table.erase(it);
    // Cleared before closed() runs, so the object already counts as not held there; the local
    // pointer keeps it alive meanwhile.
    resource->rid = 0;
    resource->closed();
    return true;
}

Plugin resources_plugin() {
    Plugin plugin;
    plugin.name = "resources";
    plugin.commands = {{"close", close}};
    plugin.page_script = scripts::resources;
    plugin.document_gone = [](std::uint64_t window_id) {
        // Keeps the removed entries alive until the loop is over, since a destructor run inside it
        // could change the table under the iterator.
        std::vector<std::shared_ptr<Resource>> gone;
        for (auto it = table.begin(); it != table.end();) {
            if (it->second->owner.window_id == window_id) {
                it->second->rid = 0;
                gone.push_back(std::move(it->second));
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    return plugin;
}

} // namespace tarvex::shell
