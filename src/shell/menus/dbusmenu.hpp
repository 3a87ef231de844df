#pragma once

#include "shell/menus/model.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tarvex::shell {

struct Shell;

// A menu tree served on the session bus with the com.canonical.dbusmenu protocol, as a tray
// icon's menu. Hosts read it by item ids; changes reach them coalesced, once per turn of the
// main loop: a new layout when items came or went, else the items whose properties changed.
// GTK thread, all of it.
struct DbusMenu {
    GDBusConnection* connection = nullptr; // held
    Shell* shell = nullptr;
    unsigned registration = 0;
    MenuNodePtr menu;  // the tree served, its root; null serves an empty menu
    MenuNodePtr empty; // that empty menu
    unsigned revision = 1;

    // The ids hosts know: 0 is the root; every other node shown gets its own while it is in
    // the tree, unique among them.
    std::map<int, std::weak_ptr<MenuNode>> nodes;
    std::unordered_map<const MenuNode*, int> ids;
    int next_id = 1;

    // What changed since the last announcement.
    bool layout_changed = false;
    std::vector<int> properties_changed;
    unsigned idle = 0;

    DbusMenu() = default;
    DbusMenu(const DbusMenu&) = delete;
    ~DbusMenu();
};

// Serves `menu` at `path`; null, with a line on standard error, when the connection
// refuses the object.
std::unique_ptr<DbusMenu> export_dbus_menu(GDBusConnection* connection, const char* path,
                                           Shell& shell, MenuNodePtr menu);
// Serves another menu (null: an empty one); hosts are told of a new layout.
void set_dbus_menu(DbusMenu& served, MenuNodePtr menu);

// How many ids the served menus hold now, for the tests' check that ids go with their items.
std::size_t dbus_menu_ids_in_use();

} // namespace tarvex::shell
