#pragma once

#include "platform/result.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace tarvex::shell {

class AppHandle;
struct Shell;
struct Window;

struct MenuItem {
    // The stock editing items act on the web view of the window whose menu was used.
    enum class Kind { Custom, Separator, Cut, Copy, Paste, SelectAll };
    Kind kind = Kind::Custom;
    std::string id;
    std::string text;
    std::string accelerator; // "CmdOrCtrl+Shift+Z"; Cmd means Ctrl on Linux

    static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
        return {Kind::Custom, std::move(id), std::move(text), std::move(accelerator)};
    }
    static MenuItem separator() { return {Kind::Separator, {}, {}, {}}; }
    static MenuItem stock(Kind kind) { return {kind, {}, {}, {}}; }
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// Called on the GTK thread with the identifier of an activated custom item.
using MenuHandler = std::function<void(const AppHandle& app, const std::string& id)>;

// "CmdOrCtrl+Shift+Z" in GTK's own notation, "<Control><Shift>z"; empty if unreadable.
std::string gtk_accelerator(std::string_view text);

// Installs the menu for the whole application: windows created afterwards carry it.
// The error names an accelerator it cannot read. GTK thread.
platform::Status set_app_menu(const AppHandle& app, Menu menu);

// The menu bar for one window, wired to its web view and to the menu handler; the page's
// own application menu instead, once a page has set one.
GtkWidget* build_menu_bar(Shell& shell, Window& window, const Menu& menu);

} // namespace tarvex::shell
