// The menu model: nodes and their trees, the page's descriptions read into nodes, and the
// limits that keep a tree a tree. No widgets here; the views and the D-Bus menus follow it.
#include "shell/menus/model.hpp"

#include "shell/menus/accelerator.hpp"
#include "shell/menus/predefined.hpp"

#include <algorithm>
#include <set>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using NodeResult = platform::Result<MenuNodePtr>;
using T = MenuNode::Type;

// Counts the levels of containers below the node; plain items add none. A submenu with only plain
// items gives 0, and one holding another such submenu gives 1.
int height(const MenuNode& node) {
    int h = 0;
    for (const auto& item : node.items)
        if (item->is_container())
            h = std::max(h, 1 + height(*item));
    return h;
}

// Counts the steps up to the root, which itself has depth 0.
int depth(const MenuNode& node) {
    int d = 0;
    for (const MenuNode* p = &node; p->parent; p = p->parent)
        ++d;
    return d;
}

std::string bad_field(const char* field, const char* expected) {
    return "Invalid menu item option " + std::string(field) + ": expected " + expected;
}

// Counts this description and the ones nested in it. Entries that are not objects are handles of
// existing items and add nothing: a menu with two described items and one handle gives 3.
std::size_t count_at(const json& description, int level) {
    std::size_t n = 1;
    // Bounds the recursion on input of unknown depth. Nothing is lost by stopping here, because
    // read_at refuses a description before it gets this deep.
    if (level > menu_depth_limit + 1)
        return n;
    if (auto it = description.find("items"); it != description.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_object())
                n += count_at(item, level + 1);
    return n;
}

// The kind the description names, or the one its fields imply.
platform::Result<T> kind_of(const json& description, bool top_level) {
    using R = platform::Result<T>;
    std::string kind;
    if (auto it = description.find("kind"); it != description.end() && !it->is_null()) {
        if (!it->is_string())
            return R::failure(bad_field("kind", "a string"));
        kind = it->get<std::string>();
    } else {
        // The order decides when several fields are present: one with both item and checked is
        // Predefined. Presence is enough, so a null icon still implies an Icon, which can be given
        // its picture later.
        kind = description.contains("item")      ? "Predefined"
               : description.contains("items")   ? (top_level ? "Menu" : "Submenu")
               : description.contains("checked") ? "Check"
               : description.contains("icon")    ? "Icon"
                                                 : "MenuItem";
    }
    static const std::pair<const char*, T> kinds[] = {
        {"Menu", T::Menu},   {"Submenu", T::Submenu}, {"MenuItem", T::Item},
        {"Check", T::Check}, {"Icon", T::Icon},       {"Predefined", T::Predefined}};
    for (const auto& [name, type] : kinds)
        if (kind == name) {
            // An explicit Menu is refused below the top. An implied kind never gets here that way,
            // since nested items imply a Submenu.
            if (type == T::Menu && !top_level)
                return R::failure("A menu cannot be an item of another menu: use a Submenu");
            return type;
        }
    return R::failure("Unknown menu item kind \"" + kind +
                      "\": expected Menu, Submenu, MenuItem, Check, Icon or Predefined");
}

// The plain fields; an absent or null one leaves the default.
platform::Status read_fields(const json& description, MenuNode& node) {
    auto text_field = [&](const char* name, std::string& out) {
        auto it = description.find(name);
        if (it == description.end() || it->is_null())
            return platform::Status::success();
        if (!it->is_string())
            return platform::Status::failure(bad_field(name, "a string"));
        out = it->get<std::string>();
        return platform::Status::success();
    };
    auto bool_field = [&](const char* name, bool& out) {
        auto it = description.find(name);
        if (it == description.end() || it->is_null())
            return platform::Status::success();
        if (!it->is_boolean())
            return platform::Status::failure(bad_field(name, "true or false"));
        out = it->get<bool>();
        return platform::Status::success();
    };
    // All six fields are read, in this order, before the loop looks at the results, so the first
    // failure in the list is the one reported. A failed node may be half filled; read_at gives it
    // up.
    for (const auto& field :
         {text_field("id", node.id), text_field("text", node.text),
          text_field("accelerator", node.accelerator), text_field("item", node.predefined),
          bool_field("enabled", node.enabled), bool_field("checked", node.checked)})
        if (!field)
            return field;
    // An accelerator that is given but translates to nothing is refused here, so the page hears of
    // it instead of getting an item without a key.
    if (!node.accelerator.empty() && gtk_accelerator(node.accelerator).empty())
        return platform::Status::failure("Unreadable accelerator \"" + node.accelerator + "\"");
    if (node.type == T::Predefined) {
        const auto* p = find_predefined(node.predefined);
        if (!p)
            return platform::Status::failure("Unknown predefined menu item \"" + node.predefined +
                                             "\": expected one of " + predefined_names());
        // A text the page gives wins, even an empty one; the predefined item's own text fills in
        // only when the field is missing.
        if (!description.contains("text"))
            node.text = p->text;
    }
    return platform::Status::success();
}

// The icon and the handler: resources of the page.
platform::Status read_references(const json& description, MenuNode& node,
                                 const MenuLookups& lookups) {
    if (auto it = description.find("icon"); it != description.end() && !it->is_null()) {
        // The kind is settled by now, so a description with both checked and icon was read as a
        // Check and fails here.
        if (node.type != T::Icon)
            return platform::Status::failure("Only an Icon item has an icon");
        auto image = lookups.icon(*it);
        if (!image)
            return platform::Status::failure(image.error());
        node.icon = *image;
    }
    // A handler is accepted on every kind, though activate sends nothing for containers and
    // predefined items.
    if (auto it = description.find("handler"); it != description.end() && !it->is_null()) {
        auto channel = lookups.handler(*it);
        if (!channel)
            return platform::Status::failure(channel.error());
        node.channel = *channel;
    }
    return platform::Status::success();
}

// Declared ahead because read_items and read_at call each other, one level deeper each time.
NodeResult read_at(const json& description, bool top_level, const MenuLookups& lookups,
                   std::vector<MenuNodePtr>& made, int level);

// The items: descriptions of new ones, or existing ones by their handles.
platform::Result<std::vector<MenuNodePtr>> read_items(const json& description, const MenuNode& node,
                                                      const MenuLookups& lookups,
                                                      std::vector<MenuNodePtr>& made, int level) {
    using R = platform::Result<std::vector<MenuNodePtr>>;
    std::vector<MenuNodePtr> children;
    auto it = description.find("items");
    if (it == description.end() || it->is_null())
        return children;
    // Tested before the array is looked at, so even an empty items list on a Check is an error.
    if (!node.is_container())
        return R::failure("Only a Menu or a Submenu has items");
    if (!it->is_array())
        return R::failure(bad_field("items", "an array"));
    for (const auto& item : *it) {
        // Only described items go one level deeper. An existing one is taken as it is; whether it
        // is free to be placed, and how deep its own submenus reach, is left to check_insert.
        auto child = item.is_object() ? read_at(item, false, lookups, made, level + 1)
                                      : lookups.existing(item);
        if (!child)
            return R::failure(child.error());
        children.push_back(*child);
    }
    return children;
}

// Reads one description from the bottom up: its fields, its references, then its items, and only
// then joins them. A failure at any step ends the whole reading with that error.
NodeResult read_at(const json& description, bool top_level, const MenuLookups& lookups,
                   std::vector<MenuNodePtr>& made, int level) {
    if (!description.is_object())
        return NodeResult::failure("Invalid menu item: expected an object or a resource id");
    if (level > menu_depth_limit)
        return NodeResult::failure("Menus nested too deep: at most " +
                                   std::to_string(menu_depth_limit) + " levels");
    auto type = kind_of(description, top_level);
    if (!type)
        return NodeResult::failure(type.error());
    auto node = std::make_shared<MenuNode>();
    node->type = *type;
    if (auto fields = read_fields(description, *node); !fields)
        return NodeResult::failure(fields.error());
    if (auto references = read_references(description, *node, lookups); !references)
        return NodeResult::failure(references.error());
    auto children = read_items(description, *node, lookups, made, level);
    if (!children)
        return NodeResult::failure(children.error());
    // Nodes join the list after the ones described inside them, and before the insertion check, so
    // a node refused there is listed too. On failure the list still holds what was made so far.
    // Existing items are not added.
    made.push_back(node);
    if (!children->empty()) {
        // insert does no checking of its own, so the same rules apply here as for a later
        // insertion, such as an existing item that already has a parent.
        if (auto fits = check_insert(*node, *children, 0); !fits)
            return NodeResult::failure(fits.error());
        insert(*node, std::move(*children), 0);
    }
    return node;
}

} // namespace

// Items can outlive their menu through other shared pointers, and their plain parent pointer would
// then dangle. Clearing it also frees them for another menu. The comparison spares an item whose
// parent is a different menu.
MenuNode::~MenuNode() {
    for (const auto& item : items)
        if (item->parent == this)
            item->parent = nullptr;
}

// An item whose rid is 0 is passed over, as it has no resource to close.
void MenuNode::closed() {
    // Unknown to the page, they are held by this menu alone (moving an item needs its id).
    // Those the page knows stay its own.
    for (const auto& item : items)
        if (!item->handed && item->rid)
            close_resource(item->owner, item->rid);
}

const char* MenuNode::kind() const {
    return type == Type::Menu ? "a menu" : "a menu item";
}

// Gives the same names that kind_of accepts. The switch has no default, so a compiler that warns
// of unhandled enumerators can point out a new type.
const char* type_name(MenuNode::Type type) {
    switch (type) {
    case T::Menu:
        return "Menu";
    case T::Submenu:
        return "Submenu";
    case T::Item:
        return "MenuItem";
    case T::Check:
        return "Check";
    case T::Icon:
        return "Icon";
    case T::Predefined:
        break;
    }
    return "Predefined";
}

// A Submenu counts as an item here, so one with the id recent reads as Menu item "recent" in error
// messages.
std::string name_of(const MenuNode& node) {
    return std::string(node.type == T::Menu ? "Menu" : "Menu item") + " \"" + node.id + "\"";
}

// The climb ends because check_insert refuses to put a node below itself. A node without a parent
// is its own root.
MenuNode& root_of(MenuNode& node) {
    MenuNode* p = &node;
    while (p->parent)
        p = p->parent;
    return *p;
}

// Searches depth first: an item, then what it contains, then its next sibling. With duplicate ids
// the first in that order wins, and the menu passed in is not compared itself.
MenuNodePtr find_by_id(const MenuNode& menu, const std::string& id) {
    for (const auto& item : menu.items) {
        if (item->id == id)
            return item;
        if (auto found = find_by_id(*item, id))
            return found;
    }
    return nullptr;
}

std::size_t count_descriptions(const json& description) {
    return count_at(description, 0);
}

NodeResult read_description(const json& description, bool top_level, const MenuLookups& lookups,
                            std::vector<MenuNodePtr>& made) {
    return read_at(description, top_level, lookups, made, 0);
}

// Changes nothing, so a caller can refuse a whole batch before any of it is placed. A position
// equal to the number of items is valid and means the end.
platform::Status check_insert(const MenuNode& menu, const std::vector<MenuNodePtr>& items,
                              std::size_t position) {
    if (!menu.is_container())
        return platform::Status::failure(name_of(menu) + " is not a menu or submenu");
    if (position > menu.items.size())
        return platform::Status::failure("Position " + std::to_string(position) +
                                         " is out of range: " + name_of(menu) + " has " +
                                         std::to_string(menu.items.size()) + " items");
    // The limit covers the direct items of one menu, not the whole tree.
    if (menu.items.size() + items.size() > menu_item_limit)
        return platform::Status::failure("Too many items: a menu holds at most " +
                                         std::to_string(menu_item_limit));
    std::set<const MenuNode*> seen;
    for (const auto& item : items) {
        // Climbs from the target to its root looking for the item. The parent test below would
        // miss this case, since a root has no parent and yet may contain the target.
        for (const MenuNode* p = &menu; p; p = p->parent)
            if (p == item.get())
                return platform::Status::failure("Cannot insert " + name_of(*item) +
                                                 " into itself or its own submenu");
        if (item->type == T::Menu)
            return platform::Status::failure(
                "A menu cannot be an item of another menu: use a Submenu");
        // The set catches the same node given twice in one call, when its parent is still null
        // both times.
        if (item->parent || !seen.insert(item.get()).second)
            return platform::Status::failure(name_of(*item) +
                                             " is already in a menu: remove it from there first");
        // The sum is the level of the deepest container after insertion. A submenu of height 1 put
        // into a menu at depth 2 reaches 2 + 1 + 1 = 4.
        if (item->is_container() && depth(menu) + 1 + height(*item) > menu_depth_limit)
            return platform::Status::failure("Menus nested too deep: at most " +
                                             std::to_string(menu_depth_limit) + " levels");
    }
    return platform::Status::success();
}

// Expects what check_insert has accepted: a position past the end would make the iterator invalid.
// Parents are set before the notice goes out, so watchers see a finished tree, and a batch of
// items causes a single notice.
void insert(MenuNode& menu, std::vector<MenuNodePtr> items, std::size_t position) {
    for (const auto& item : items)
        item->parent = &menu;
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                      items.end());
    notify(menu, MenuChange::Items);
}

MenuNodePtr take(MenuNode& menu, std::size_t position) {
    if (position >= menu.items.size())
        return nullptr;
    // This copy comes before the erase, which might otherwise drop the last reference to the item.
    MenuNodePtr item = menu.items[position];
    menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(position));
    // Without this, check_insert would refuse the item everywhere as already being in a menu. The
    // notice below goes to the menu, because the item no longer leads up to it.
    item->parent = nullptr;
    notify(menu, MenuChange::Items);
    return item;
}

// Tells the watchers of the node and of each menu above it, nearest first, so one watcher on a
// root hears of changes anywhere in its tree. They are handed the node that changed, not the one
// they watch.
void notify(MenuNode& node, MenuChange change) {
    for (MenuNode* p = &node; p; p = p->parent) {
        auto watchers = p->watchers; // a copy: one may stop watching
        for (const auto& watcher : watchers)
            watcher.told(node, change);
    }
}

} // namespace tarvex::shell
