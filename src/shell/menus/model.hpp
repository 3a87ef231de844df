#pragma once

#include "platform/result.hpp"
#include "shell/call.hpp"
#include "shell/resources.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace tarvex::shell {

struct Image;

// What changed in a menu tree: the items of a container, or a node's own properties.
enum class MenuChange { Items, Properties };

// A menu: a menu holds items; a submenu is an item that holds items. An item is in at most
// one menu at a time, so the items form trees and a menu cannot contain itself. The pages'
// menus and the application's own menu are trees of these.
struct MenuNode : Resource {
    enum class Type { Menu, Submenu, Item, Check, Icon, Predefined };
    static constexpr const char* kind_name = "a menu or menu item";

    Type type = Type::Item;
    std::string id;
    std::string text;
    std::string accelerator; // as the page wrote it; checked readable
    std::string predefined;  // Predefined: "Copy", "Separator", "Quit", ...
    bool enabled = true;
    bool checked = false;                         // Check
    std::shared_ptr<Image> icon;                  // Icon
    std::vector<std::shared_ptr<MenuNode>> items; // Menu, Submenu
    MenuNode* parent = nullptr;                   // the menu holding this item
    std::optional<PageChannel> channel;           // where activations go
    // The page was given this node's id (it was made on its own, or the page asked for it):
    // it stays the page's when the menu holding it is closed. An item made inline in a
    // menu and never asked for is the menu's alone.
    bool handed = false;
    // The application's own menu shows the editing items with their mnemonics; a page's
    // menus show the texts as the page would read them.
    bool mnemonic = false; // Predefined

    // What shows this node now: GTK widgets made from it, kept current by the view.
    struct ItemView {
        GtkWidget* item;
        GtkWidget* label;
    };
    struct ShellView {
        GtkWidget* shell; // a menu bar, popup menu or submenu showing `items`
        std::uint64_t window_id;
        GtkAccelGroup* accel; // the window's, for a menu bar; null in a popup
    };
    std::vector<ItemView> item_views;
    std::vector<ShellView> shell_views;

    // Told of every change in the tree below this node, with the node that changed; whoever
    // shows a menu elsewhere (a tray's D-Bus menu) watches its root. By key, to stop.
    struct Watcher {
        const void* key;
        std::function<void(MenuNode& changed, MenuChange change)> told;
    };
    std::vector<Watcher> watchers;

    ~MenuNode() override;
    const char* kind() const override;
    // Frees the items made inline in it that the page was never given.
    void closed() override;
    bool is_container() const { return type == Type::Menu || type == Type::Submenu; }
    bool is_separator() const { return type == Type::Predefined && predefined == "Separator"; }
};

using MenuNodePtr = std::shared_ptr<MenuNode>;

inline constexpr std::size_t menu_item_limit = 1000; // items in one menu
inline constexpr int menu_depth_limit = 16;          // menus inside menus

const char* type_name(MenuNode::Type type); // "Menu", "Submenu", "MenuItem", "Check", ...
// `Menu "id"` or `Menu item "id"`, for error texts.
std::string name_of(const MenuNode& node);
// The menu at the top of the node's tree.
MenuNode& root_of(MenuNode& node);
// The first node below `menu` with that id, at any depth; null if none.
MenuNodePtr find_by_id(const MenuNode& menu, const std::string& id);

// What a description names that lives elsewhere: an image, a page's callback, an item the
// page made before. Each gives the rejection text a page sees for a bad one.
struct MenuLookups {
    std::function<platform::Result<std::shared_ptr<Image>>(const nlohmann::json&)> icon;
    std::function<platform::Result<PageChannel>(const nlohmann::json&)> handler;
    std::function<platform::Result<MenuNodePtr>(const nlohmann::json&)> existing;
};

// How many nodes a description would make, counted before any is made.
std::size_t count_descriptions(const nlohmann::json& description);
// A node from the page's description ({kind, id, text, items, ...}); an entry of "items"
// that is not an object names an existing item. `made` gets every node made, parents
// after their items, so that the caller can enter them as resources or drop them.
platform::Result<MenuNodePtr> read_description(const nlohmann::json& description, bool top_level,
                                               const MenuLookups& lookups,
                                               std::vector<MenuNodePtr>& made);

// Whether the items can go into the menu at that position (items.size() appends) without
// breaking the trees or the limits.
platform::Status check_insert(const MenuNode& menu, const std::vector<MenuNodePtr>& items,
                              std::size_t position);
// Puts them there; check_insert said yes. Tells the watchers.
void insert(MenuNode& menu, std::vector<MenuNodePtr> items, std::size_t position);
// Takes the item at the position out of the menu; null if there is none. Tells the watchers.
MenuNodePtr take(MenuNode& menu, std::size_t position);
// Tells the watchers of the node's tree that it changed.
void notify(MenuNode& node, MenuChange change);

} // namespace tarvex::shell
