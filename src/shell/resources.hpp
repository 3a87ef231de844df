#pragma once

#include "platform/result.hpp"
#include "shell/call.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::shell {

// Something a page made and holds by id: an image, a menu or menu item, a tray icon.
struct Resource {
    PageTarget owner;      // the document that made it
    std::uint64_t rid = 0; // its id in the table while the page holds it, else 0
    virtual ~Resource() = default;
    // With its article, for error texts: "an image", "a menu", "a menu item", "a tray icon".
    virtual const char* kind() const = 0;
    // The page closed its handle (not called when the document goes).
    virtual void closed() {}
};

// Most resources one document may hold at once.
inline constexpr std::size_t resource_limit = 4096;

// The table of every document's resources. GTK thread only, all of them.

// How many resources the document holds.
std::size_t resources_held(const PageTarget& owner);
// Enters the resource for the calling document and gives its id.
platform::Result<std::uint64_t> add_resource(const PageTarget& owner,
                                             std::shared_ptr<Resource> resource);
// The id the calling document holds this resource by, entered anew if it was closed.
platform::Result<std::uint64_t> resource_id(const PageTarget& caller,
                                            const std::shared_ptr<Resource>& resource);
// The calling document's resource of that id, or null.
std::shared_ptr<Resource> find_resource(const PageTarget& caller, std::uint64_t rid);
// Drops the calling document's hold; false when it holds no such id.
bool close_resource(const PageTarget& caller, std::uint64_t rid);
// Drops every resource of the window's document, which went; gives how many.
std::size_t forget_resources(std::uint64_t window_id);

// The calling document's resource named by the value (read as the argument `name`), of the
// wanted type (T::kind_name names it in the error: "a menu").
template <class T>
platform::Result<std::shared_ptr<T>> resource_arg(const Call& call, const nlohmann::json& value,
                                                  std::string_view name) {
    using R = platform::Result<std::shared_ptr<T>>;
    auto rid = id_value(call, value, name);
    if (!rid)
        return R::failure(rid.error());
    auto found = find_resource(call.page, *rid);
    if (!found)
        return R::failure("Resource " + std::to_string(*rid) + " not found");
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed)
        return R::failure("Resource " + std::to_string(*rid) + " is " + found->kind() + ", not " +
                          T::kind_name);
    return typed;
}

// The same for the call's argument of that name.
template <class T>
platform::Result<std::shared_ptr<T>> resource_arg(const Call& call, std::string_view name) {
    return resource_arg<T>(call, arg_of(call, name), name);
}

} // namespace tarvex::shell
