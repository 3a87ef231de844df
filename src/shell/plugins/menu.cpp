// The page's "menu" commands: menus made from its descriptions, their items changed, and
// menus set as the application's or a window's bar or shown as popups.
#include "shell/plugins/menu.hpp"

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/menu.hpp"
#include "shell/menus/gtk_view.hpp"
#include "shell/plugins/image.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <map>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using NodePtr = std::shared_ptr<MenuNode>;
using T = MenuNode::Type;

// What the pages' menus are in use as. GTK thread only.
struct Installed {
    // Null until setup runs. document_gone is not handed a shell, so it works through this pointer
    // and does nothing while it is null.
    Shell* shell = nullptr;
    // The page menu that stands in as the application menu, or null when there is none. The
    // callback that use_app_menu gives the shell reads this field each time it is called.
    NodePtr app_menu;
    bool made_app_menu = false;                    // the shell had no application menu of its own
    std::map<std::uint64_t, NodePtr> window_menus; // by window id
    // Open popups with the menu each was built from. An entry leaves through on_popup_destroy when
    // its widget is destroyed, so code that destroys a popup must not erase the entry itself.
    std::vector<std::pair<GtkWidget*, NodePtr>> popups;
};
using InstalledPtr = std::shared_ptr<Installed>;

// The page's resources a description names, read as the call's arguments would be.
MenuLookups lookups_of(const Call& call) {
    // The three functions hold the call by reference, so the result must not outlive it; make_node
    // uses them up inside read_description.
    return {[&call](const json& value) { return resource_arg<Image>(call, value, "icon"); },
            [&call](const json& value) { return channel_value(call, value, "handler"); },
            [&call](const json& value) { return resource_arg<MenuNode>(call, value, "item"); }};
}

// A node from the page's description; inline items in "items" become resources of the
// caller too. `entered` gets every node entered, so a caller that fails later can close
// them again.
platform::Result<NodePtr> make_node(Call& call, const json& description, bool top_level,
                                    std::vector<NodePtr>* entered = nullptr) {
    using R = platform::Result<NodePtr>;
    // The whole description is counted before any of it is made, so one that would pass the limit
    // is refused without registering a part of its nodes. Reaching exactly resource_limit is still
    // allowed.
    std::size_t count = count_descriptions(description);
    if (resources_held(call.page) + count > resource_limit)
        return R::failure("Too many resources: a page may hold at most " +
                          std::to_string(resource_limit));
    std::vector<NodePtr> made;
    auto node = read_description(description, top_level, lookups_of(call), made);
    // Nothing has been registered yet at this point, so a description that cannot be read needs no
    // cleanup.
    if (!node)
        return node;
    for (const auto& n : made) {
        auto rid = add_resource(call.page, n);
        if (!rid)
            return R::failure(rid.error());
        // The fallback id can only be given after add_resource, because it is the resource id in
        // decimal: a node without an id that is registered as 7 gets the id "7". An id given by
        // the page is kept.
        if (n->id.empty())
            n->id = std::to_string(*rid);
        if (entered)
            entered->push_back(n);
    }
    return node;
}

// The default menu: Edit with Undo, Redo, a separator, Cut, Copy, Paste and Select All.
platform::Result<NodePtr> make_default_menu(Call& call) {
    // nlohmann::json turns a brace list whose elements are all pairs starting with a string into
    // an object, and other lists into arrays. So {{"item", "Separator"}} is an object with one
    // key, while the list around such entries stays an array in menu order.
    json edit = {{"kind", "Submenu"},
                 {"text", "Edit"},
                 {"items",
                  {{{"id", "undo"}, {"text", "Undo"}, {"accelerator", "CmdOrCtrl+Z"}},
                   {{"id", "redo"}, {"text", "Redo"}, {"accelerator", "CmdOrCtrl+Shift+Z"}},
                   {{"item", "Separator"}},
                   {{"item", "Cut"}},
                   {{"item", "Copy"}},
                   {{"item", "Paste"}},
                   {{"item", "SelectAll"}}}}};
    // Going through make_node subjects the default menu to the page's resource limit and registers
    // its nodes as the caller's resources, just like a menu the page describes itself.
    return make_node(call, {{"kind", "Menu"}, {"items", {edit}}}, true);
}

// The answer by which a page learns of a node: its resource id, its menu id and its kind.
// Answering also marks the node as handed, so this is not a pure read. The rid is null when the
// node is not among the calling page's resources.
json describe(Call& call, const NodePtr& node) {
    node->handed = true;
    auto rid = resource_id(call.page, node);
    return {{"rid", rid ? json(*rid) : json()}, {"id", node->id}, {"kind", type_name(node->type)}};
}

// A missing or null "window" means the window the call came from. Any other value must be a
// string, and a label that matches no window is an error rather than a fall back to the caller's
// window.
platform::Result<Window*> window_arg(Call& call) {
    std::string label = call.window_label;
    if (auto it = call.args.find("window"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string())
            return platform::Result<Window*>::failure("Invalid argument window for command " +
                                                      call.command + ": expected a label");
        label = it->get<std::string>();
    }
    Window* window = find_window(*call.app.shell(), label);
    if (!window)
        return platform::Result<Window*>::failure("Window \"" + label + "\" not found");
    return window;
}

// Only a non-negative JSON integer passes: -1, 1.5 and "2" are all refused. There is no upper
// bound here, since the valid range depends on the menu; add_items checks it before inserting, and
// remove_at relies on what remove_item returns.
platform::Result<std::size_t> position_arg(const Call& call) {
    auto it = call.args.find("position");
    if (it == call.args.end() || !it->is_number_unsigned())
        return platform::Result<std::size_t>::failure("Invalid argument position for command " +
                                                      call.command +
                                                      ": expected an integer from 0");
    return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// A node of the wanted types, or the error.
platform::Result<NodePtr> node_arg(Call& call, std::initializer_list<T> types, const char* what) {
    auto node = resource_arg<MenuNode>(call, "rid");
    if (!node)
        return node;
    // Separators are refused even when their type is listed. That lets with_text and
    // items_with_keys name Predefined without opening the text, enabled and accelerator commands
    // to separators.
    for (T type : types)
        if ((*node)->type == type && !(*node)->is_separator())
            return node;
    return platform::Result<NodePtr>::failure("Resource " + std::to_string((*node)->rid) + " (" +
                                              type_name((*node)->type) + " \"" + (*node)->id +
                                              "\") is not " + what);
}

// The type lists for node_arg. Each is initialised directly from braces at namespace scope, so its
// backing array lives as long as the program and the list may be passed by value.
const std::initializer_list<T> containers = {T::Menu, T::Submenu};
const std::initializer_list<T> with_text = {T::Submenu, T::Item, T::Check, T::Icon, T::Predefined};
// Differs from with_text only by leaving out Submenu, which has a text but is refused an
// accelerator.
const std::initializer_list<T> items_with_keys = {T::Item, T::Check, T::Icon, T::Predefined};

void new_node(Call& call) {
    json description = json::object();
    // Missing or null options leave an empty object, to which the separate "kind" and "handler"
    // arguments are still added. Whether the result describes a node is left to read_description.
    if (auto it = call.args.find("options"); it != call.args.end() && !it->is_null()) {
        if (!it->is_object())
            return call.reply.reject("Invalid argument options for command " + call.command +
                                     ": expected an object");
        description = *it;
    }
    // The separate arguments win over keys of the same name inside options. For example kind
    // "Submenu" with options {"text": "File"} gives {"kind": "Submenu", "text": "File"}.
    if (auto it = call.args.find("kind"); it != call.args.end())
        description["kind"] = *it;
    if (auto it = call.args.find("handler"); it != call.args.end())
        description["handler"] = *it;
    auto node = make_node(call, description, true);
    if (!node)
        return call.reply.reject(node.error());
    call.reply.resolve(describe(call, *node));
}

void create_default(Call& call) {
    auto node = make_default_menu(call);
    if (!node)
        return call.reply.reject(node.error());
    call.reply.resolve(describe(call, *node));
}

// The items to add: ids of existing items, or descriptions of new ones.
platform::Result<std::vector<NodePtr>> items_arg(Call& call, std::vector<NodePtr>& made) {
    using R = platform::Result<std::vector<NodePtr>>;
    auto it = call.args.find("items");
    if (it == call.args.end())
        return R::failure("Invalid argument items for command " + call.command +
                          ": expected an item or an array of items");
    // A single item is treated as a list of one. The array is built with json::array because plain
    // braces around one json value may be taken as a copy of it instead of an array.
    json list = it->is_array() ? *it : json::array({*it});
    // Checked before the loop, so an overlong list is refused before any of its descriptions
    // becomes a resource.
    if (list.size() > menu_item_limit)
        return R::failure("Too many items: a menu holds at most " +
                          std::to_string(menu_item_limit));
    std::vector<NodePtr> items;
    // Order is kept, and one list may mix both forms: objects are made into new nodes, and
    // anything else is read as the id of an existing one. When an entry fails, the nodes made for
    // earlier entries are already in `made`, and closing them is left to the caller.
    for (const auto& entry : list) {
        if (entry.is_object()) {
            auto node = make_node(call, entry, false, &made);
            if (!node)
                return R::failure(node.error());
            items.push_back(*node);
        } else {
            auto node = resource_arg<MenuNode>(call, entry, "item");
            if (!node)
                return R::failure(node.error());
            items.push_back(*node);
        }
    }
    return items;
}

// Shared by append, prepend and insert. Prepend passes 0 as `at`; the other two pass nothing and
// are told apart by the full command name, which decides whether the position is the menu's length
// or the "position" argument.
void add_items(Call& call, std::optional<std::size_t> at) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    if (!menu)
        return call.reply.reject(menu.error());
    std::size_t position = 0;
    if (at)
        position = *at;
    else if (call.command == "plugin:menu|insert") {
        auto p = position_arg(call);
        if (!p)
            return call.reply.reject(p.error());
        position = *p;
    }
    if (call.command == "plugin:menu|append")
        position = (*menu)->items.size();
    // A position equal to the length is valid and adds at the end: a menu of 3 items takes 0 to 3
    // and refuses 4. The test comes before items_arg, so a bad position creates no resources.
    if (position > (*menu)->items.size())
        return call.reply.reject("Position " + std::to_string(position) +
                                 " is out of range: the menu has " +
                                 std::to_string((*menu)->items.size()) + " items");
    std::vector<NodePtr> made;
    auto items = items_arg(call, made);
    // A failure to read the items is carried over as a failed insertion, so both kinds of failure
    // go through the one cleanup below. Existing items that the page named by id are not in `made`
    // and stay registered.
    auto inserted = items ? insert_items(*call.app.shell(), **menu, std::move(*items), position)
                          : platform::Status::failure(items.error());
    if (!inserted) {
        // Nothing of a refused call stays behind.
        for (const auto& node : made)
            close_resource(call.page, node->rid);
        return call.reply.reject(inserted.error());
    }
    call.reply.resolve(nullptr);
}

void remove(Call& call) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    if (!menu)
        return call.reply.reject(menu.error());
    auto item = resource_arg<MenuNode>(call, "item");
    if (!item)
        return call.reply.reject(item.error());
    auto& items = (*menu)->items;
    // Compares pointers, not ids: the item must be the very node held directly by this menu. An
    // item inside one of its submenus is not found, nor is another item with the same id.
    auto it = std::find(items.begin(), items.end(), *item);
    if (it == items.end())
        return call.reply.reject("Menu item \"" + (*item)->id + "\" is not in this menu");
    remove_item(*call.app.shell(), **menu, static_cast<std::size_t>(it - items.begin()));
    call.reply.resolve(nullptr);
}

void remove_at(Call& call) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    auto position = position_arg(call);
    // Both arguments are read before either is judged; when both are bad, the menu's error is the
    // one reported. The other commands with two arguments do the same.
    if (!menu || !position)
        return call.reply.reject(!menu ? menu.error() : position.error());
    // A null result is taken to mean that the position was past the end. Otherwise the returned
    // pointer keeps the node alive, so it can still be described to the page after it has left the
    // menu.
    auto removed = remove_item(*call.app.shell(), **menu, *position);
    if (!removed)
        return call.reply.reject("Position " + std::to_string(*position) +
                                 " is out of range: the menu has " +
                                 std::to_string((*menu)->items.size()) + " items");
    call.reply.resolve(describe(call, removed));
}

void items(Call& call) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    if (!menu)
        return call.reply.reject(menu.error());
    // Lists the direct items only, in menu order; a submenu appears as one entry, and the page
    // asks for its items with a call of its own.
    json list = json::array();
    for (const auto& item : (*menu)->items)
        list.push_back(describe(call, item));
    call.reply.resolve(list);
}

void get(Call& call) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    auto id = string_arg(call, "id");
    if (!menu || !id)
        return call.reply.reject(!menu ? menu.error() : id.error());
    auto found = find_by_id(**menu, *id);
    // An id that is not found is a normal answer of null, not a rejection.
    call.reply.resolve(found ? describe(call, found) : json());
}

void text(Call& call) {
    auto node = node_arg(call, with_text, "an item with a text");
    if (!node)
        return call.reply.reject(node.error());
    call.reply.resolve((*node)->text);
}

void set_text_command(Call& call) {
    auto node = node_arg(call, with_text, "an item with a text");
    auto text = string_arg(call, "text");
    // The arguments are checked in full before set_text is called, so a rejected call leaves the
    // node as it was.
    if (!node || !text)
        return call.reply.reject(!node ? node.error() : text.error());
    set_text(*call.app.shell(), **node, *text);
    call.reply.resolve(nullptr);
}

void is_enabled(Call& call) {
    auto node = node_arg(call, with_text, "an item");
    if (!node)
        return call.reply.reject(node.error());
    call.reply.resolve((*node)->enabled);
}

void set_enabled_command(Call& call) {
    auto node = node_arg(call, with_text, "an item");
    auto enabled = bool_arg(call, "enabled");
    if (!node || !enabled)
        return call.reply.reject(!node ? node.error() : enabled.error());
    set_enabled(*call.app.shell(), **node, *enabled);
    call.reply.resolve(nullptr);
}

void is_checked(Call& call) {
    // A node that is not a check item is an error here, not "false".
    auto node = node_arg(call, {T::Check}, "a check item");
    if (!node)
        return call.reply.reject(node.error());
    call.reply.resolve((*node)->checked);
}

void set_checked_command(Call& call) {
    auto node = node_arg(call, {T::Check}, "a check item");
    auto checked = bool_arg(call, "checked");
    if (!node || !checked)
        return call.reply.reject(!node ? node.error() : checked.error());
    set_checked(*call.app.shell(), **node, *checked);
    call.reply.resolve(nullptr);
}

void set_accelerator_command(Call& call) {
    auto node = node_arg(call, items_with_keys, "an item that takes an accelerator");
    if (!node)
        return call.reply.reject(node.error());
    // Stays empty when the argument is missing or null, so those two and "" all reach
    // set_accelerator as the same empty string.
    std::string accelerator;
    if (auto it = call.args.find("accelerator"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string())
            return call.reply.reject("Invalid argument accelerator for command " + call.command +
                                     ": expected a string or null");
        accelerator = it->get<std::string>();
        // An empty result from gtk_accelerator means the text could not be read. The empty string
        // is let through before that test, because here it is a valid way to have no accelerator.
        if (!accelerator.empty() && gtk_accelerator(accelerator).empty())
            return call.reply.reject("Unreadable accelerator \"" + accelerator + "\"");
    }
    set_accelerator(*call.app.shell(), **node, accelerator);
    call.reply.resolve(nullptr);
}

void set_icon_command(Call& call) {
    auto node = node_arg(call, {T::Icon}, "an Icon item");
    if (!node)
        return call.reply.reject(node.error());
    // Stays null when "icon" is missing or null, and set_icon is then called with no image. A
    // value that is present but names no image is an error and changes nothing.
    std::shared_ptr<Image> icon;
    if (auto it = call.args.find("icon"); it != call.args.end() && !it->is_null()) {
        auto image = resource_arg<Image>(call, "icon");
        if (!image)
            return call.reply.reject(image.error());
        icon = *image;
    }
    set_icon(*call.app.shell(), **node, icon);
    call.reply.resolve(nullptr);
}

bool has_window_menu(const Installed& installed, const Window& window) {
    return installed.window_menus.count(window.id) != 0;
}

// Makes a page's menu the application menu, or with a null menu takes it back and returns to what
// the shell had. Either way the shell's fields are settled first and the bars rebuilt last, so the
// loop works from the new state.
void use_app_menu(const InstalledPtr& state, Shell& shell, NodePtr menu) {
    Installed& installed = *state;
    installed.app_menu = std::move(menu);
    if (installed.app_menu) {
        // The loop below and drop_window_menu build a bar only when shell.app_menu is set, so a
        // shell without one is given an empty menu. The flag marks it for removal later. Replacing
        // one page menu by another finds shell.app_menu already set and leaves the flag alone.
        if (!shell.app_menu) {
            shell.app_menu = menu_of({});
            installed.made_app_menu = true;
        }
        // The callback shares ownership of the state, which points back to the shell only by a raw
        // pointer, so the two do not keep each other alive. It looks up state->app_menu when
        // called, which is not null while the callback is set, since the other branch removes it.
        shell.page_app_menu = [&shell, state](Window& window) {
            return build_page_menu_bar(shell, window, state->app_menu);
        };
    } else {
        shell.page_app_menu = nullptr;
        // Only the empty menu made above is dropped. A menu the shell had of its own stays, and
        // the loop builds the bars from it again.
        if (installed.made_app_menu)
            shell.app_menu.reset();
        installed.made_app_menu = false;
    }
    // Windows with a page menu of their own keep it; the others get a new bar, or none when no
    // application menu is left.
    for (auto& window : shell.windows)
        if (!has_window_menu(installed, *window))
            replace_menu_bar(*window, shell.app_menu
                                          ? build_menu_bar(shell, *window, *shell.app_menu)
                                          : nullptr);
}

void set_as_app_menu(const InstalledPtr& installed, Call& call) {
    // Only a whole menu can become a bar; a submenu is refused here, though popup accepts one.
    auto menu = node_arg(call, {T::Menu}, "a menu");
    if (!menu)
        return call.reply.reject(menu.error());
    use_app_menu(installed, *call.app.shell(), *menu);
    call.reply.resolve(nullptr);
}

void set_as_window_menu(Installed& installed, Call& call) {
    auto menu = node_arg(call, {T::Menu}, "a menu");
    auto window = window_arg(call);
    if (!menu || !window)
        return call.reply.reject(!menu ? menu.error() : window.error());
    // The key is the window that shows the menu, which need not be the window whose page owns it,
    // since "window" may name another. A menu set earlier for the same window is replaced.
    installed.window_menus[(*window)->id] = *menu;
    replace_menu_bar(**window, build_page_menu_bar(*call.app.shell(), **window, *menu));
    call.reply.resolve(nullptr);
}

// The window goes back to the application menu.
void drop_window_menu(Installed& installed, Shell& shell, std::uint64_t window_id) {
    installed.window_menus.erase(window_id);
    // The window may be gone already, and then erasing its entry is all there is to do. The erase
    // comes first so that has_window_menu no longer counts the window as having its own menu.
    if (Window* window = find_window(shell, window_id))
        replace_menu_bar(*window, shell.app_menu ? build_menu_bar(shell, *window, *shell.app_menu)
                                                 : nullptr);
}

// Destroys the popups whose menus pass the test.
template <class Test> void destroy_popups(Installed& installed, Test test) {
    // Destroying a popup runs on_popup_destroy at once, which erases from installed.popups. The
    // widgets are therefore collected first, as destroying them inside the loop would invalidate
    // its iterator.
    std::vector<GtkWidget*> closing;
    for (const auto& [popup, menu] : installed.popups)
        if (test(menu))
            closing.push_back(popup);
    for (GtkWidget* popup : closing)
        gtk_widget_destroy(popup);
}

// Takes a destroyed popup off the list, whichever way it came to be destroyed. The data is a weak
// pointer, so an open popup does not keep the state alive, and if the state is gone there is no
// list to update.
void on_popup_destroy(GtkWidget* widget, gpointer data) {
    auto installed = static_cast<std::weak_ptr<Installed>*>(data)->lock();
    if (installed)
        std::erase_if(installed->popups, [&](const auto& p) { return p.first == widget; });
}

// Destroyed after the turn in which it closed, so the chosen item is activated first.
void on_popup_deactivate(GtkMenuShell* popup, gpointer) {
    // The reference keeps the widget's memory valid until the idle callback has run, even if
    // destroy_popups destroys the popup in between. g_object_unref releases it when the source is
    // removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(popup), g_object_unref);
}

// Shows a menu at a point of the page or at the pointer. The arguments, the window and the input
// devices are checked before anything changes, so a call refused by those checks leaves a popup
// that is already open in place.
void popup(const InstalledPtr& installed, Call& call) {
    auto menu = node_arg(call, containers, "a menu or submenu");
    auto window = window_arg(call);
    if (!menu || !window)
        return call.reply.reject(!menu ? menu.error() : window.error());
    GtkWidget* toplevel = GTK_WIDGET((*window)->window);
    GdkWindow* surface = gtk_widget_get_window(toplevel);
    // The popup is placed relative to the window's GDK surface, which does not exist before the
    // window is realized; a hidden window may have one but is not mapped.
    if (!surface || !gtk_widget_get_mapped(toplevel))
        return call.reply.reject("Window \"" + (*window)->label + "\" is not on screen");
    auto at = call.args.find("at");
    // A missing or null "at" means the pointer's position. Otherwise both coordinates must be
    // numbers, and contains is asked before [], which would add a missing key to the object.
    const bool at_point = at != call.args.end() && !at->is_null();
    if (at_point && (!at->is_object() || !at->contains("x") || !at->contains("y") ||
                     !(*at)["x"].is_number() || !(*at)["y"].is_number()))
        return call.reply.reject("Invalid argument at for command " + call.command +
                                 ": expected {x, y} in the page's pixels");
    // A popup menu holds the pointer and the keyboard while open; a display without a seat
    // (a headless compositor) has neither, and GTK would try and fail noisily.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    if (!seat || !gdk_seat_get_pointer(seat) || !gdk_seat_get_keyboard(seat))
        return call.reply.reject(
            "The menu could not be shown: the display has no pointer or keyboard");
    int x = 0, y = 0;
    // Both branches give x and y relative to the toplevel's surface. The page's point is relative
    // to the web view, so it is shifted by the view's place in the window, for instance below a
    // menu bar. Fractions are cut off: 10.9 becomes 10.
    if (at_point) {
        gtk_widget_translate_coordinates(GTK_WIDGET((*window)->view), toplevel,
                                         static_cast<int>((*at)["x"].get<double>()),
                                         static_cast<int>((*at)["y"].get<double>()), &x, &y);
    } else {
        gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    }
    Shell& shell = *call.app.shell();
    // One popup is open at a time: a new one replaces any still there, which would
    // otherwise live on unseen.
    destroy_popups(*installed, [](const NodePtr&) { return true; });
    GtkWidget* popup = build_page_popup(shell, **window, *menu);
    // Listed before it is shown, so that every later way of closing it, including the failure
    // below, finds the entry to remove. The stored pointer also keeps the menu's node alive while
    // the popup is open.
    installed->popups.emplace_back(popup, *menu);
    // The weak pointer on the heap belongs to the signal connection: the function after it deletes
    // it when the connection goes away, so on_popup_destroy must not.
    g_signal_connect_data(
        popup, "destroy", G_CALLBACK(on_popup_destroy), new std::weak_ptr<Installed>(installed),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Installed>*>(data); },
        static_cast<GConnectFlags>(0));
    g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
    // A rectangle of one pixel stands for the point. With both anchors at north-west, a point of
    // 40, 60 puts the menu's top left corner there, unless GTK moves the menu to keep it on the
    // screen.
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    // GTK gives up on a popup that cannot grab the pointer and keyboard (another program
    // holds them) without showing it or ever deactivating it.
    if (!gtk_widget_get_visible(popup)) {
        // No deactivate signal will come to clean up, so the popup is destroyed here, which also
        // takes it off the list before the call is rejected.
        gtk_widget_destroy(popup);
        platform::err_line("A page's popup menu could not be shown: another program holds the "
                           "pointer or the keyboard.");
        return call.reply.reject("The menu could not be shown: another program holds the "
                                 "pointer or the keyboard");
    }
    // Resolved once the menu is showing, not when it closes or an item is chosen.
    call.reply.resolve(nullptr);
}

// macOS has a Help and a Window menu of the application; a Linux desktop has neither.
void macos_only(Call& call) {
    // Succeeds without reading its arguments, so a page written for several systems can make the
    // call here without handling an error.
    call.reply.resolve(nullptr);
}

// Takes out of use whatever the page of the given window owned: its popups, the bars it set on any
// window, and the application menu. Menus that belong to other pages stay where they are.
void document_gone(const InstalledPtr& state, std::uint64_t window_id) {
    platform::require_gtk_thread("menu document_gone");
    Installed& installed = *state;
    Shell* shell = installed.shell;
    if (!shell)
        return;
    // The null test matters for installed.app_menu, which is empty when no page has set one.
    auto owned = [&](const NodePtr& node) { return node && node->owner.window_id == window_id; };
    destroy_popups(installed, owned);
    // The ids are gathered first because drop_window_menu erases from the map being walked. They
    // are the showing windows' ids: if the page of window 3 set its menu on window 5, the end of
    // that page drops the entry for 5.
    std::vector<std::uint64_t> windows;
    for (const auto& [id, menu] : installed.window_menus)
        if (owned(menu))
            windows.push_back(id);
    for (auto id : windows)
        drop_window_menu(installed, *shell, id);
    // The windows that just lost their own menus count as ordinary ones by now, so use_app_menu
    // rebuilds their bars too.
    if (owned(installed.app_menu))
        use_app_menu(state, *shell, nullptr);
}

// A command that reads or changes what the menus are in use as.
template <class F> CommandHandler with(const InstalledPtr& installed, F command) {
    // The handler keeps its own copy of the shared pointer, so the state lives as long as the
    // command can be called. The thread check runs before the command because the state has no
    // lock.
    return [installed, command](Call& call) {
        platform::require_gtk_thread("menu command");
        command(installed, call);
    };
}

} // namespace

Plugin menu_plugin() {
    // One state for the whole plugin, shared by the commands wrapped in with(), by setup and by
    // document_gone, so a menu set through a command can be found and withdrawn when its page
    // goes.
    auto installed = std::make_shared<Installed>();
    Plugin plugin;
    plugin.name = "menu";
    // The names here are without the "plugin:menu|" prefix that call.command carries. Append and
    // insert register the same call and differ only by name, so renaming either means changing the
    // comparison in add_items too.
    plugin.commands = {
        {"new", new_node},
        {"create_default", create_default},
        {"append", [](Call& call) { add_items(call, std::nullopt); }},
        {"prepend", [](Call& call) { add_items(call, 0); }},
        {"insert", [](Call& call) { add_items(call, std::nullopt); }},
        {"remove", remove},
        {"remove_at", remove_at},
        {"items", items},
        {"get", get},
        {"text", text},
        {"set_text", set_text_command},
        {"is_enabled", is_enabled},
        {"set_enabled", set_enabled_command},
        {"is_checked", is_checked},
        {"set_checked", set_checked_command},
        {"set_accelerator", set_accelerator_command},
        {"set_icon", set_icon_command},
        {"set_as_app_menu", with(installed, set_as_app_menu)},
        {"set_as_window_menu",
         with(installed, [](const InstalledPtr& i, Call& call) { set_as_window_menu(*i, call); })},
        {"popup", with(installed, popup)},
        {"set_as_help_menu_for_nsapp", macos_only},
        {"set_as_windows_menu_for_nsapp", macos_only},
    };
    plugin.page_script = scripts::menu;
    plugin.setup = [installed](const AppHandle& app) {
        installed->shell = app.shell();
        g_debug("menu: set up");
        return platform::Status::success();
    };
    plugin.document_gone = [installed](std::uint64_t window_id) {
        document_gone(installed, window_id);
    };
    return plugin;
}

} // namespace tarvex::shell
