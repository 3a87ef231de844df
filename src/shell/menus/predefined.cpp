// The predefined menu items, Copy, Paste, Quit and the rest: their texts, their keys and
// what each does, for the pages' menus and the application's own alike.
#include "shell/menus/predefined.hpp"

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarvex::shell {

namespace {

// Each command becomes a function of its own that fits the plain `act` pointer, which could not
// carry the command itself. Without a window there is no view to edit in, so it does nothing.
template <const char* command> void edit(Shell&, Window* window) {
    if (window)
        webkit_web_view_execute_editing_command(window->view, command);
}

// Named arrays, because a string literal cannot be a template argument and an object with static
// storage can.
constexpr char copy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char cut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char paste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char select_all[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;
constexpr char undo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char redo[] = WEBKIT_EDITING_COMMAND_REDO;

// Gives Separator an `act` that can be called like the others, so the table holds no null
// function.
void nothing(Shell&, Window*) {}

void minimize(Shell&, Window* window) {
    if (window)
        gtk_window_iconify(window->window);
}

void maximize(Shell&, Window* window) {
    if (!window)
        return;
    if (gtk_window_is_maximized(window->window))
        gtk_window_unmaximize(window->window);
    else
        gtk_window_maximize(window->window);
}

// The state is read from the GDK window, which does not exist before the widget is realized. It
// then counts as zero, not full screen, and the choice goes to full screen.
void fullscreen(Shell&, Window* window) {
    if (!window)
        return;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
    GdkWindowState state =
        gdk_window ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
    if (state & GDK_WINDOW_STATE_FULLSCREEN)
        gtk_window_unfullscreen(window->window);
    else
        gtk_window_fullscreen(window->window);
}

void hide(Shell&, Window* window) {
    if (window)
        gtk_widget_hide(GTK_WIDGET(window->window));
}

void close_window(Shell&, Window* window) {
    if (window)
        close(*window);
}

// Takes no notice of the window, so it works when acting_window found none.
void quit(Shell& shell, Window*) {
    shell.app.exit(0);
}

void about(Shell& shell, Window* window) {
    if (window)
        gtk_show_about_dialog(window->window, "program-name", shell.context.product_name.c_str(),
                              "version", shell.context.version.c_str(), nullptr);
}

// The order here is the order in which predefined_names lists them.
const PredefinedItem predefined_items[] = {
    {"Separator", "", "", "", nothing},
    {"Copy", "Copy", "_Copy", "Ctrl+C", edit<copy>},
    {"Cut", "Cut", "Cu_t", "Ctrl+X", edit<cut>},
    {"Paste", "Paste", "_Paste", "Ctrl+V", edit<paste>},
    {"SelectAll", "Select All", "Select _All", "Ctrl+A", edit<select_all>},
    {"Undo", "Undo", "", "Ctrl+Z", edit<undo>},
    {"Redo", "Redo", "", "Ctrl+Shift+Z", edit<redo>},
    {"Minimize", "Minimize", "", "", minimize},
    {"Maximize", "Maximize", "", "", maximize},
    {"Fullscreen", "Fullscreen", "", "", fullscreen},
    {"Hide", "Hide", "", "", hide},
    {"CloseWindow", "Close Window", "", "Ctrl+W", close_window},
    {"Quit", "Quit", "", "Ctrl+Q", quit},
    {"About", "About", "", "", about},
};

} // namespace

// The match is exact and respects case: "Copy" is found, "copy" gives null. The result points into
// the static table, so it stays valid and is not the caller's to free.
const PredefinedItem* find_predefined(const std::string& name) {
    for (const auto& item : predefined_items)
        if (name == item.name)
            return &item;
    return nullptr;
}

std::string predefined_names() {
    std::string names;
    for (const auto& item : predefined_items)
        names += (names.empty() ? "" : ", ") + std::string(item.name);
    return names;
}

// An id that no longer matches a window falls through to the active window, then to the first in
// the list. Null comes back only when the shell has no windows at all.
Window* acting_window(Shell& shell, std::uint64_t window_id) {
    if (Window* window = find_window(shell, window_id))
        return window;
    for (auto& window : shell.windows)
        if (gtk_window_is_active(window->window))
            return window.get();
    return shell.windows.empty() ? nullptr : shell.windows.front().get();
}

} // namespace tarvex::shell
