#pragma once

#include "platform/result.hpp"
#include "shell/menus/accelerator.hpp"
#include "shell/menus/model.hpp"

#include <functional>
#include <initializer_list>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace tarvex::shell {

class AppHandle;
struct Shell;
struct Window;

// The application's own menu: a tree of menu nodes under a Menu, as a page's menus are.
using Menu = MenuNodePtr;

// The pieces to write one with: custom items reach the menu handler by their ids;
// predefined ones ("Copy", "Separator", ...) do what they always do. Accelerators are
// written "CmdOrCtrl+Shift+Z"; Cmd means Ctrl on Linux.
MenuNodePtr menu_item(std::string id, std::string text, std::string accelerator = {});
MenuNodePtr predefined_item(std::string name);
MenuNodePtr submenu(std::string text, std::initializer_list<MenuNodePtr> items);
Menu menu_of(std::initializer_list<MenuNodePtr> submenus);

// Called on the GTK thread with the identifier of an activated custom item.
using MenuHandler = std::function<void(const AppHandle& app, const std::string& id)>;

// Installs the menu for the whole application: windows created afterwards carry it.
// The error names an accelerator it cannot read, or a predefined item there is not.
// GTK thread.
platform::Status set_app_menu(const AppHandle& app, Menu menu);

// The menu bar for one window, wired to its web view and to the menu handler; the page's
// own application menu instead, once a page has set one.
GtkWidget* build_menu_bar(Shell& shell, Window& window, const Menu& menu);

} // namespace tarvex::shell
