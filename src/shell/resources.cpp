// The table of the resources pages hold by id (images, menus, tray icons), shared by the
// facilities that make them.
#include "shell/resources.hpp"

#include "platform/runtime.hpp"

#include <map>
#include <vector>

namespace tarvex::shell {

namespace {

// Every document's resources. The image, menu and tray facilities all enter theirs here by
// the calling page, so there is one table for the process rather than one per facility;
// GTK thread only, and every way in goes through table(), which checks it.
struct ResourceTable {
    std::map<std::uint64_t, std::shared_ptr<Resource>> entries;
    std::uint64_t next_rid = 1;
};

ResourceTable& table(std::string_view what) {
    platform::require_gtk_thread(what);
    static ResourceTable* resources = new ResourceTable(); // left for the process's end
    return *resources;
}

bool same_document(const PageTarget& a, const PageTarget& b) {
    return a.window_id == b.window_id && a.document_key == b.document_key;
}

} // namespace

std::size_t resources_held(const PageTarget& owner) {
    std::size_t n = 0;
    for (const auto& [rid, resource] : table("resources_held").entries)
        n += same_document(resource->owner, owner);
    return n;
}

platform::Result<std::uint64_t> add_resource(const PageTarget& owner,
                                             std::shared_ptr<Resource> resource) {
    if (resources_held(owner) >= resource_limit)
        return platform::Result<std::uint64_t>::failure(
            "Too many resources: a page may hold at most " + std::to_string(resource_limit));
    auto& resources = table("add_resource");
    std::uint64_t rid = resources.next_rid++;
    resource->owner = owner;
    resource->rid = rid;
    resources.entries[rid] = std::move(resource);
    return rid;
}

platform::Result<std::uint64_t> resource_id(const PageTarget& caller,
                                            const std::shared_ptr<Resource>& resource) {
    if (!same_document(resource->owner, caller))
        return platform::Result<std::uint64_t>::failure("Resource not found");
    if (resource->rid && table("resource_id").entries.count(resource->rid))
        return resource->rid;
    return add_resource(caller, resource);
}

std::shared_ptr<Resource> find_resource(const PageTarget& caller, std::uint64_t rid) {
    auto& entries = table("find_resource").entries;
    auto it = entries.find(rid);
    if (it == entries.end() || !same_document(it->second->owner, caller))
        return nullptr;
    return it->second;
}

bool close_resource(const PageTarget& caller, std::uint64_t rid) {
    auto& entries = table("close_resource").entries;
    auto it = entries.find(rid);
    if (it == entries.end() || !same_document(it->second->owner, caller))
        return false;
    // Taken out first: a destructor may free further resources.
    auto resource = std::move(it->second);
    entries.erase(it);
    resource->rid = 0;
    resource->closed();
    return true;
}

std::size_t forget_resources(std::uint64_t window_id) {
    auto& entries = table("forget_resources").entries;
    // Destroyed only once out of the table: a destructor may free further resources.
    std::vector<std::shared_ptr<Resource>> gone;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second->owner.window_id == window_id) {
            it->second->rid = 0;
            gone.push_back(std::move(it->second));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return gone.size();
}

} // namespace tarvex::shell
