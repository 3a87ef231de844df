// The application's own menu: written as a menu tree, checked once, and shown as a bar in
// every window that has no menu of the page's.
#include "shell/menu.hpp"

#include "shell/menus/gtk_view.hpp"
#include "shell/menus/predefined.hpp"
#include "shell/shell.hpp"

namespace tarvex::shell {

namespace {

MenuNodePtr node(MenuNode::Type type, std::string text) {
    auto made = std::make_shared<MenuNode>();
    made->type = type;
    made->text = std::move(text);
    return made;
}

platform::Status check(const MenuNode& menu) {
    for (const auto& item : menu.items) {
        if (!item->accelerator.empty() && gtk_accelerator(item->accelerator).empty())
            return platform::Status::failure("menu item \"" + item->text +
                                             "\": unreadable accelerator \"" + item->accelerator +
                                             "\"");
        if (item->type == MenuNode::Type::Predefined && !find_predefined(item->predefined))
            return platform::Status::failure("no predefined menu item \"" + item->predefined +
                                             "\"");
        if (auto inner = check(*item); !inner)
            return inner;
    }
    return platform::Status::success();
}

} // namespace

MenuNodePtr menu_item(std::string id, std::string text, std::string accelerator) {
    auto item = node(MenuNode::Type::Item, std::move(text));
    item->id = std::move(id);
    item->accelerator = std::move(accelerator);
    return item;
}

MenuNodePtr predefined_item(std::string name) {
    const auto* known = find_predefined(name);
    auto item = node(MenuNode::Type::Predefined, known ? known->text : "");
    item->predefined = std::move(name);
    item->mnemonic = true;
    return item;
}

MenuNodePtr submenu(std::string text, std::initializer_list<MenuNodePtr> items) {
    auto made = node(MenuNode::Type::Submenu, std::move(text));
    insert(*made, items, 0);
    return made;
}

Menu menu_of(std::initializer_list<MenuNodePtr> submenus) {
    auto made = node(MenuNode::Type::Menu, "");
    insert(*made, submenus, 0);
    return made;
}

platform::Status set_app_menu(const AppHandle& app, Menu menu) {
    Shell* shell = app.shell();
    if (!shell)
        return platform::Status::failure("the application is not running");
    if (auto checked = check(*menu); !checked)
        return checked;
    shell->app_menu = std::move(menu);
    return platform::Status::success();
}

GtkWidget* build_menu_bar(Shell& shell, Window& window, const Menu& menu) {
    if (shell.page_app_menu)
        return shell.page_app_menu(window);
    return build_page_menu_bar(shell, window, menu);
}

} // namespace tarvex::shell
