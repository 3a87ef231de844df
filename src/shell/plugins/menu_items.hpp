#pragma once

#include "shell/call.hpp"
#include "shell/plugins/image.hpp"
#include "shell/resources.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace tarvex::shell {

struct Shell;
struct Window;

// Menus a page builds: a menu holds items; a submenu is an item that holds items. An item
// is in at most one menu at a time, so the items form trees and a menu cannot contain
// itself.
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
    int dbus_id = 0; // in the tray's D-Bus menus; 0 until one shows it

    // What shows this node now: GTK widgets made from it, kept current.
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

    ~MenuNode() override;
    const char* kind() const override;
    // Frees the items made inline in it that the page was never given.
    void closed() override;
    bool is_container() const { return type == Type::Menu || type == Type::Submenu; }
    bool is_separator() const { return type == Type::Predefined && predefined == "Separator"; }
};

inline constexpr std::size_t menu_item_limit = 1000; // items in one menu
inline constexpr int menu_depth_limit = 16;          // menus inside menus

const char* type_name(MenuNode::Type type); // "Menu", "Submenu", "MenuItem", "Check", ...

// A node from the page's description; inline items in "items" become resources of the
// caller too. GTK thread, as all below.
// `made` gets every node entered, so a caller that fails later can close them again.
platform::Result<std::shared_ptr<MenuNode>>
make_node(Call& call, const nlohmann::json& description, bool top_level,
          std::vector<std::shared_ptr<MenuNode>>* made = nullptr);
// An item the page already made, named by its handle in a list of items.
platform::Result<std::shared_ptr<MenuNode>> existing_item(const Call& call,
                                                          const nlohmann::json& entry);
// The default menu: Edit with Undo, Redo, a separator, Cut, Copy, Paste and Select All.
platform::Result<std::shared_ptr<MenuNode>> make_default_menu(Call& call);

// Inserts at a position (items.size() appends); refuses what would break the trees.
platform::Status insert_items(Shell& shell, MenuNode& menu,
                              std::vector<std::shared_ptr<MenuNode>> items, std::size_t position);
std::shared_ptr<MenuNode> remove_item(Shell& shell, MenuNode& menu, std::size_t position);

// Changes kept in step with every widget that shows the node.
void set_text(Shell& shell, MenuNode& node, std::string text);
void set_enabled(Shell& shell, MenuNode& node, bool enabled);
void set_checked(Shell& shell, MenuNode& node, bool checked);
void set_accelerator(Shell& shell, MenuNode& node, std::string accelerator);
void set_icon(Shell& shell, MenuNode& node, std::shared_ptr<Image> icon);

// A GTK menu bar / popup menu showing the menu, kept current while it lives.
GtkWidget* build_page_menu_bar(Shell& shell, Window& window, const std::shared_ptr<MenuNode>& menu);
GtkWidget* build_page_popup(Shell& shell, Window& window, const std::shared_ptr<MenuNode>& menu);
// Puts the bar in the window in place of the one it has (null: none).
void replace_menu_bar(Window& window, GtkWidget* bar);

// An item was chosen (in a GTK menu or through the tray's menu): predefined items act;
// the others reach the page that made them and the application's menu handler.
void activate(Shell& shell, const std::shared_ptr<MenuNode>& node, std::uint64_t window_id);

// Told after any change to a menu's items or their properties, with the changed node.
void on_menu_change(std::function<void(MenuNode&)> listener);
// The menu at the top of the node's tree.
MenuNode& root_of(MenuNode& node);

// A node's id in the D-Bus menus: given when one first shows it, unique among the live
// nodes, and free again when the node goes. 0 is no node's (it names a menu's root).
int dbus_id_of(const std::shared_ptr<MenuNode>& node);
std::shared_ptr<MenuNode> node_by_dbus_id(int id);
std::size_t dbus_ids_in_use();

} // namespace tarvex::shell
