#pragma once

#include "platform/result.hpp"
#include "shell/menus/model.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace tarvex::shell {

struct Shell;
struct Window;

// Menus shown as GTK widgets, and the changes that keep every widget showing a node current.
// GTK thread, all of them.

// Inserts at a position (items.size() appends); refuses what would break the trees.
platform::Status insert_items(Shell& shell, MenuNode& menu, std::vector<MenuNodePtr> items,
                              std::size_t position);
MenuNodePtr remove_item(Shell& shell, MenuNode& menu, std::size_t position);

void set_text(Shell& shell, MenuNode& node, std::string text);
void set_enabled(Shell& shell, MenuNode& node, bool enabled);
void set_checked(Shell& shell, MenuNode& node, bool checked);
void set_accelerator(Shell& shell, MenuNode& node, std::string accelerator);
void set_icon(Shell& shell, MenuNode& node, std::shared_ptr<Image> icon);

// A GTK menu bar / popup menu showing the menu, kept current while it lives. A bar's keys
// work in its window; a popup's only show.
GtkWidget* build_page_menu_bar(Shell& shell, Window& window, const MenuNodePtr& menu);
GtkWidget* build_page_popup(Shell& shell, Window& window, const MenuNodePtr& menu);
// Puts the bar in the window in place of the one it has (null: none).
void replace_menu_bar(Window& window, GtkWidget* bar);

// An item was chosen (in a GTK menu or through the tray's menu): predefined items act;
// the others reach the page that made them and the application's menu handler.
void activate(Shell& shell, const MenuNodePtr& node, std::uint64_t window_id);

} // namespace tarvex::shell
