#pragma once

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace tarvex::test {

// The control requests about menus, as GTK shows them; nullopt for any other request.
//   menu_tree {label}: the window's menu bar as a tree of items
//   menu_activate {label, path}: activates the bar's item at that path of labels
//   popups: the popup menus on screen, each as a tree of items
//   popup_activate {path}: chooses the item at that path in the open popup, as a click does
//   menu_counts: the page popups alive, shown or not, and the menu nodes holding a D-Bus id
std::optional<nlohmann::json> menu_request(shell::Shell& shell, const nlohmann::json& request);

} // namespace tarvex::test
