/*
 * Turns a platform-neutral menu description into GTK widgets. Accelerator texts go through
 * gtk_accelerator twice: set_app_menu uses it to refuse a menu before storing it, and make_item
 * uses it again to bind the keys. build_menu_bar creates a fresh bar and accelerator group for a
 * window, so one stored menu can serve several windows. An activated item arrives in on_activate,
 * which hands custom items to the application's handler and runs stock items as editing commands
 * in that window's web view.
 */
#include "shell/menu.hpp"

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <vector>

namespace tarvex::shell {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Splits at the plus signs, reads the last token as the key and the earlier ones as modifiers,
// then lets GTK judge the assembled text. "Alt+PageUp" becomes "<Alt>Page_Up".
std::string gtk_accelerator(std::string_view text) {
    std::vector<std::string> tokens;
    for (std::size_t start = 0;;) {
        auto plus = text.find('+', start);
        // On the last token plus is npos; the huge count that results is cut by substr to the rest
        // of the text.
        tokens.emplace_back(text.substr(start, plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // "Ctrl++": the key is the plus sign.
    if (tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
        // "Ctrl++" splits into "Ctrl", "" and "", which becomes "Ctrl" and "plus" here. A lone "+"
        // gives just two empty tokens and is refused below as an unknown modifier.
        tokens.pop_back();
        tokens.back() = "plus";
    }
    std::string key = tokens.back(), modifiers;
    tokens.pop_back();
    for (const auto& token : tokens) {
        std::string m = lower(token);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
            m == "cmd" || m == "command")
            modifiers += "<Control>";
        else if (m == "shift")
            modifiers += "<Shift>";
        else if (m == "alt" || m == "option")
            modifiers += "<Alt>";
        else if (m == "super" || m == "meta")
            modifiers += "<Super>";
        else
            return {};
    }
    if (key.size() == 1) {
        // A single letter is lowered so that "Z" does not imply Shift; Shift has to be named as a
        // modifier.
        key = lower(key);
    } else {
        static const std::pair<const char*, const char*> names[] = {
            {"enter", "Return"},       {"backspace", "BackSpace"},
            {"esc", "Escape"},         {"pageup", "Page_Up"},
            {"pagedown", "Page_Down"}, {"space", "space"},
            {"plus", "plus"},          {"up", "Up"},
            {"down", "Down"},          {"left", "Left"},
            {"right", "Right"}};
        // Keys missing from the table, such as "F5", go to GTK unchanged.
        for (const auto& [name, gtk] : names)
            if (lower(key) == name)
                key = gtk;
    }
    std::string result = modifiers + key;
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(result.c_str(), &keyval, &mods);
    return keyval ? result : std::string();
}

namespace {

// Each activation handler owns one of these. It keeps the window's id rather than a pointer, so a
// window that has gone is noticed at activation instead of being dereferenced.
struct ItemRef {
    Shell* shell;
    std::uint64_t window_id;
    std::string id;
    MenuItem::Kind kind;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<ItemRef*>(data);
    if (ref->kind == MenuItem::Kind::Custom) {
        if (ref->shell->on_menu)
            ref->shell->on_menu(ref->shell->app, ref->id);
        return;
    }
    // A menu item's toplevel is its popup, so the window is the one the bar was made for.
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window)
        return;
    // The last branch stands for SelectAll: custom items have returned above, and make_item
    // connects no handler to separators.
    const char* command = ref->kind == MenuItem::Kind::Cut     ? WEBKIT_EDITING_COMMAND_CUT
                          : ref->kind == MenuItem::Kind::Copy  ? WEBKIT_EDITING_COMMAND_COPY
                          : ref->kind == MenuItem::Kind::Paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                               : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(window->view, command);
}

GtkWidget* make_item(Shell& shell, Window& window, GtkAccelGroup* accel, const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Separator)
        return gtk_separator_menu_item_new();
    std::string text = item.text, accelerator = item.accelerator;
    switch (item.kind) {
    case MenuItem::Kind::Cut:
        text = "Cu_t", accelerator = "Ctrl+X";
        break;
    case MenuItem::Kind::Copy:
        text = "_Copy", accelerator = "Ctrl+C";
        break;
    case MenuItem::Kind::Paste:
        text = "_Paste", accelerator = "Ctrl+V";
        break;
    case MenuItem::Kind::SelectAll:
        text = "Select _All", accelerator = "Ctrl+A";
        break;
    default:
        break;
    }
    // A custom text is shown literally, so an underscore in it stays visible; in the stock texts
    // the underscore marks the mnemonic letter.
    GtkWidget* widget = item.kind == MenuItem::Kind::Custom
                            ? gtk_menu_item_new_with_label(text.c_str())
                            : gtk_menu_item_new_with_mnemonic(text.c_str());
    if (!accelerator.empty()) {
        guint keyval = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk_accelerator(accelerator).c_str(), &keyval, &mods);
        gtk_widget_add_accelerator(widget, "activate", accel, keyval, mods, GTK_ACCEL_VISIBLE);
    }
    // The signal closure owns the ItemRef and deletes it when the handler is disconnected or the
    // widget is finalized. The Shell is held by plain pointer and must outlive the widget.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate),
        new ItemRef{&shell, window.id, item.id, item.kind},
        [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); },
        static_cast<GConnectFlags>(0));
    return widget;
}

} // namespace

platform::Status set_app_menu(const AppHandle& app, Menu menu) {
    Shell* shell = app.shell();
    if (!shell)
        return platform::Status::failure("the application is not running");
    // The whole menu is checked before anything is stored, so a failure leaves the previous menu
    // in place.
    for (const auto& submenu : menu.submenus)
        for (const auto& item : submenu.items)
            if (!item.accelerator.empty() && gtk_accelerator(item.accelerator).empty())
                return platform::Status::failure("menu item \"" + item.text +
                                                 "\": unreadable accelerator \"" +
                                                 item.accelerator + "\"");
    shell->app_menu = std::move(menu);
    return platform::Status::success();
}

GtkWidget* build_menu_bar(Shell& shell, Window& window, const Menu& menu) {
    // A page's own menu takes precedence, and the menu argument is then ignored.
    if (shell.page_app_menu)
        return shell.page_app_menu(window);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window.window, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), accel);
        for (const auto& item : submenu.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(items), make_item(shell, window, accel, item));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // The window, and each submenu, holds its own reference to the group, so the one from its
    // creation is dropped here. The bar is returned with a floating reference and its items not
    // yet shown.
    g_object_unref(accel);
    return bar;
}

} // namespace tarvex::shell
