/*
 * Keeps trees of menu nodes built from a page's JSON and mirrors them in GTK widgets. make_node
 * has build parse and check a whole description, then enters the nodes as resources of the page.
 * fill and render_item make the widgets and record them in the nodes, so that later changes can
 * find what is on screen; destroy handlers take the records out again. A click goes from
 * on_item_activate to activate, which runs a predefined action or sends the item's id to its
 * channel and the application's handler. The listener list, the syncing flag and the D-Bus id
 * table are shared without a lock, so calls belong on the GTK thread.
 */
#include "shell/plugins/menu_items.hpp"

#include "shell/menu.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <climits>
#include <set>
#include <unordered_map>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using NodePtr = std::shared_ptr<MenuNode>;
using NodeResult = platform::Result<NodePtr>;

// The items a page can name for the platform's own behaviour.
struct PredefinedItem {
    // Compared exactly, case included, with the page's "item" field; act and is_separator test for
    // the same strings.
    const char* name;
    const char* text;
    // Used when the node has no accelerator of its own; empty means the item has none.
    const char* accelerator;
};
// The order here is the order in which predefined_names lists them in an error. A new entry also
// needs a branch in act, or choosing it does nothing.
const PredefinedItem predefined_items[] = {
    {"Separator", "", ""},
    {"Copy", "Copy", "Ctrl+C"},
    {"Cut", "Cut", "Ctrl+X"},
    {"Paste", "Paste", "Ctrl+V"},
    {"SelectAll", "Select All", "Ctrl+A"},
    {"Undo", "Undo", "Ctrl+Z"},
    {"Redo", "Redo", "Ctrl+Shift+Z"},
    {"Minimize", "Minimize", ""},
    {"Maximize", "Maximize", ""},
    {"Fullscreen", "Fullscreen", ""},
    {"Hide", "Hide", ""},
    {"CloseWindow", "Close Window", "Ctrl+W"},
    {"Quit", "Quit", "Ctrl+Q"},
    {"About", "About", ""},
};

// The result points into the static table, so it stays valid for good; null means the name is
// unknown, as an empty one is.
const PredefinedItem* find_predefined(const std::string& name) {
    for (const auto& item : predefined_items)
        if (name == item.name)
            return &item;
    return nullptr;
}

// Joins the names for an error message: "Separator, Copy, Cut, ...".
std::string predefined_names() {
    std::string names;
    for (const auto& item : predefined_items)
        names += (names.empty() ? "" : ", ") + std::string(item.name);
    return names;
}

// GTK thread only.
std::vector<std::function<void(MenuNode&)>> change_listeners;
// Set while the program itself changes a check item, whose activate signal GTK emits then.
bool syncing = false;

// Runs the listeners at once, inside the call that made the change. A listener must not register
// another from here: growing the vector would invalidate this loop.
void changed(MenuNode& node) {
    for (const auto& listener : change_listeners)
        listener(node);
}

// The page's own accelerator wins. A predefined Copy without one gives "Ctrl+C" from the table,
// while a plain item without one gives an empty string.
std::string accelerator_of(const MenuNode& node) {
    if (!node.accelerator.empty() || node.type != MenuNode::Type::Predefined)
        return node.accelerator;
    const auto* p = find_predefined(node.predefined);
    return p ? p->accelerator : "";
}

// What a widget's signal handlers need. It holds the node strongly, so a node lives at least as
// long as a widget made from it; the node points back with raw pointers only, which avoids an
// ownership cycle. The window is kept as an id, to be looked up when needed, since it may have
// closed by then.
struct WidgetRef {
    Shell* shell;
    NodePtr node;
    std::uint64_t window_id;
};

// Declared ahead because render_item and fill call each other, once for each level of submenu.
void fill(Shell& shell, GtkWidget* menu_shell, const NodePtr& node, std::uint64_t window_id,
          GtkAccelGroup* accel);

// Runs for a user's choice and also for GTK's own emission when set_active flips a check item;
// syncing tells the second kind apart, which would otherwise be reported as a click.
void on_item_activate(GtkMenuItem* item, gpointer data) {
    if (syncing)
        return;
    auto* ref = static_cast<WidgetRef*>(data);
    NodePtr node = ref->node; // the handler may drop the widget
    if (!node->enabled) {
        // Something activated a widget the user cannot: GTK toggled it all the same.
        if (node->type == MenuNode::Type::Check)
            set_checked(*ref->shell, *node, node->checked);
        return;
    }
    // The new state is stored before activate reads it. For an unchecked item shown in two
    // windows, a click makes this widget active, set_checked stores true and ticks the other
    // widget, and the event then carries "checked": true.
    if (node->type == MenuNode::Type::Check) {
        // GTK has toggled this widget already; the others follow it.
        set_checked(*ref->shell, *node, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    }
    activate(*ref->shell, node, ref->window_id);
}

// Keeps the setters from touching a dead widget. The data is still valid here, because GObject
// frees it when the widget is finalized, which comes after the destroy signal.
void on_item_destroy(GtkWidget* widget, gpointer data) {
    auto& views = static_cast<WidgetRef*>(data)->node->item_views;
    std::erase_if(views, [&](const MenuNode::ItemView& v) { return v.item == widget; });
}

// The pointer is weak because a menu widget may outlive its node; if the lock fails, the list of
// views went with the node and there is nothing to erase.
void on_shell_destroy(GtkWidget* widget, gpointer data) {
    if (auto node = static_cast<std::weak_ptr<MenuNode>*>(data)->lock())
        std::erase_if(node->shell_views,
                      [&](const MenuNode::ShellView& v) { return v.shell == widget; });
}

// Menu icons are drawn at most 16 pixels high.
GdkPixbuf* icon_pixbuf(const Image& image) {
    GdkPixbuf* p = image.pixbuf;
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    // A small icon is returned with a reference added, so the caller owns one reference on either
    // path and can unref without asking which was taken.
    if (h <= 16)
        return GDK_PIXBUF(g_object_ref(p));
    // Keeps the proportions: 64x32 becomes 64 * 16 / 32 = 32 wide. A very narrow image, say 1x64,
    // would come to 0, and a pixbuf needs a width of at least 1.
    int sw = std::max(1, w * 16 / h);
    return gdk_pixbuf_scale_simple(p, sw, 16, GDK_INTERP_BILINEAR);
}

// Makes the widget for one node, and for a submenu the whole menu below it. Apart from separators,
// each widget is entered in item_views, so the same node can be shown in several places and all of
// them updated.
GtkWidget* render_item(Shell& shell, const NodePtr& node, std::uint64_t window_id,
                       GtkAccelGroup* accel) {
    // A separator gets no WidgetRef, no handlers and no view, so later changes to its text or
    // state reach no widget.
    if (node->is_separator())
        return gtk_separator_menu_item_new();
    GtkWidget* item =
        node->type == MenuNode::Type::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    // The label is made by hand rather than by the menu item, so that its pointer can be kept for
    // set_text even when it sits in a box beside an icon.
    GtkWidget* label = gtk_accel_label_new(node->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Lets the label draw the keys that gtk_widget_add_accelerator attaches to the item below.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (node->type == MenuNode::Type::Icon && node->icon) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GdkPixbuf* pixbuf = icon_pixbuf(*node->icon);
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
        // The image holds its own reference, so the one from icon_pixbuf is given back here.
        g_object_unref(pixbuf);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    gtk_widget_set_sensitive(item, node->enabled);
    if (node->type == MenuNode::Type::Check) {
        syncing = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
        syncing = false;
    }
    // The accelerator is turned into GTK's own notation before GTK parses it; an empty result
    // leaves the item without keys.
    if (std::string text = gtk_accelerator(accelerator_of(*node)); !text.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(text.c_str(), &key, &mods);
        // In a window's bar the keys work; a popup only shows them.
        if (accel && node->type != MenuNode::Type::Submenu)
            gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        else
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    auto* ref = new WidgetRef{&shell, node, window_id};
    // A submenu item only opens its menu, so it gets no activate handler, and its accelerator is
    // shown but not bound.
    if (node->type == MenuNode::Type::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        if (accel)
            gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
        // Fills the submenu from the same node, which thus has an item view for its row and a
        // shell view for its contents.
        fill(shell, submenu, node, window_id, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), ref);
    }
    g_signal_connect(item, "destroy", G_CALLBACK(on_item_destroy), ref);
    // The reference lives as long as the widget.
    g_object_set_data_full(G_OBJECT(item), "tarvex-menu-node", ref,
                           [](gpointer data) { delete static_cast<WidgetRef*>(data); });
    // Raw pointers, valid until on_item_destroy removes them.
    node->item_views.push_back({item, label});
    return item;
}

// get_children returns a fresh list, so destroying widgets while walking it is fine; only the list
// itself is freed afterwards. Each destroy also runs on_item_destroy, which drops the old views
// before new ones are made.
void clear(GtkWidget* menu_shell) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
    for (GList* c = children; c; c = c->next)
        gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// Rebuilds the contents from scratch, for a new widget and for one already on screen alike, so the
// menu shell itself stays in place while its items change.
void fill(Shell& shell, GtkWidget* menu_shell, const NodePtr& node, std::uint64_t window_id,
          GtkAccelGroup* accel) {
    clear(menu_shell);
    for (const auto& item : node->items)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell),
                              render_item(shell, item, window_id, accel));
    // refill comes here again with the same widget. Recording it twice would rebuild it twice on
    // each later change and connect a second destroy handler.
    bool known = std::any_of(node->shell_views.begin(), node->shell_views.end(),
                             [&](const auto& v) { return v.shell == menu_shell; });
    if (!known) {
        node->shell_views.push_back({menu_shell, window_id, accel});
        // The closure owns the weak pointer and deletes it when the handler is disconnected, so
        // on_shell_destroy must not free it.
        g_signal_connect_data(
            menu_shell, "destroy", G_CALLBACK(on_shell_destroy), new std::weak_ptr<MenuNode>(node),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); },
            static_cast<GConnectFlags>(0));
    }
    // New widgets start hidden. For a GtkMenu this shows the children without popping the menu up.
    gtk_widget_show_all(menu_shell);
}

// Finds the owning pointer for a plain reference: in the parent's items, or else through a widget
// that shows the node. A top-level menu has neither, so the result is null and refill takes
// another way.
NodePtr shared_of(MenuNode& node) {
    // Every node lives in a shared_ptr; a parent holds its items by one.
    if (node.parent)
        for (const auto& item : node.parent->items)
            if (item.get() == &node)
                return item;
    for (const auto& view : node.item_views)
        if (auto* ref =
                static_cast<WidgetRef*>(g_object_get_data(G_OBJECT(view.item), "tarvex-menu-node")))
            return ref->node;
    return nullptr;
}

// Shows the container's items anew wherever it is shown.
void refill(Shell& shell, MenuNode& container) {
    NodePtr node = shared_of(container);
    // Walks a copy, since fill and the destroy handlers it sets off edit such lists while it runs.
    auto views = container.shell_views;
    for (const auto& view : views) {
        // For a top-level menu the pointer is the one that hold stored on the bar or popup; a
        // widget without one is passed over.
        if (!node) {
            // A top-level menu: its bars and popups hold it.
            auto* held =
                static_cast<NodePtr*>(g_object_get_data(G_OBJECT(view.shell), "tarvex-menu"));
            if (!held)
                continue;
            fill(shell, view.shell, *held, view.window_id, view.accel);
        } else {
            fill(shell, view.shell, node, view.window_id, view.accel);
        }
    }
}

// Counts the levels of submenus below a node. A menu with only plain items gives 0; a menu holding
// File, which holds Recent, gives 2.
int height(const MenuNode& node) {
    int h = 0;
    for (const auto& item : node.items)
        if (item->is_container())
            h = std::max(h, 1 + height(*item));
    return h;
}

// Counts the menus above a node: 0 for a top-level menu, 1 for an item directly in it.
int depth(const MenuNode& node) {
    int d = 0;
    for (const MenuNode* p = &node; p->parent; p = p->parent)
        ++d;
    return d;
}

// Only a top-level menu is called "Menu"; a submenu reads as an item, for example: Menu item
// "file".
std::string name_of(const MenuNode& node) {
    return std::string(node.is_container() && node.type == MenuNode::Type::Menu ? "Menu"
                                                                                : "Menu item") +
           " \"" + node.id + "\"";
}

// For example: Invalid menu item option checked: expected true or false.
std::string bad_field(const char* field, const char* expected) {
    return "Invalid menu item option " + std::string(field) + ": expected " + expected;
}

// Counts the nodes a description would make, before any is made.
std::size_t count_descriptions(const json& description, int level) {
    // Entries that are not objects name nodes that exist already and are not counted: a menu with
    // items [{"text": "A"}, 7] counts 2. Descending stops just past the depth limit, which bounds
    // the recursion; build refuses anything that deep, so the short count does no harm.
    std::size_t n = 1;
    if (level > menu_depth_limit + 1)
        return n;
    if (auto it = description.find("items"); it != description.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_object())
                n += count_descriptions(item, level + 1);
    return n;
}

// Parses one description and, through recursion, those inside it. Nothing is entered as a resource
// here, so on a failure the new nodes simply go when `made` does, and ~MenuNode frees any existing
// item that had been put into one of them for use elsewhere.
NodeResult build(Call& call, const json& description, bool top_level, std::vector<NodePtr>& made,
                 int level) {
    if (!description.is_object())
        return NodeResult::failure("Invalid menu item: expected an object or a resource id");
    if (level > menu_depth_limit)
        return NodeResult::failure("Menus nested too deep: at most " +
                                   std::to_string(menu_depth_limit) + " levels");
    auto node = std::make_shared<MenuNode>();
    using T = MenuNode::Type;
    std::string kind;
    if (auto it = description.find("kind"); it != description.end() && !it->is_null()) {
        if (!it->is_string())
            return NodeResult::failure(bad_field("kind", "a string"));
        kind = it->get<std::string>();
    } else {
        // Without a kind, the first matching key decides. {"checked": true} is a Check; with
        // "items" as well it is a Submenu, or a Menu at the top. The test is for the key alone, so
        // {"icon": null} still makes an Icon item.
        kind = description.contains("item")      ? "Predefined"
               : description.contains("items")   ? (top_level ? "Menu" : "Submenu")
               : description.contains("checked") ? "Check"
               : description.contains("icon")    ? "Icon"
                                                 : "MenuItem";
    }
    static const std::pair<const char*, T> kinds[] = {
        {"Menu", T::Menu},   {"Submenu", T::Submenu}, {"MenuItem", T::Item},
        {"Check", T::Check}, {"Icon", T::Icon},       {"Predefined", T::Predefined}};
    bool known = false;
    for (const auto& [name, type] : kinds)
        if (kind == name)
            node->type = type, known = true;
    if (!known)
        return NodeResult::failure("Unknown menu item kind \"" + kind +
                                   "\": expected Menu, Submenu, MenuItem, Check, Icon or "
                                   "Predefined");
    // Any kind may stand at the top level, since a page can make a single item on its own; only
    // the nested Menu is refused.
    if (node->type == T::Menu && !top_level)
        return NodeResult::failure("A menu cannot be an item of another menu: use a Submenu");

    // An absent or null field leaves the default.
    auto text_field = [&](const char* name, std::string& out) {
        auto it = description.find(name);
        if (it == description.end() || it->is_null())
            return platform::Status::success();
        if (!it->is_string())
            return platform::Status::failure(bad_field(name, "a string"));
        out = it->get<std::string>();
        return platform::Status::success();
    };
    auto bool_field = [&](const char* name, bool& out) {
        auto it = description.find(name);
        if (it == description.end() || it->is_null())
            return platform::Status::success();
        if (!it->is_boolean())
            return platform::Status::failure(bad_field(name, "true or false"));
        out = it->get<bool>();
        return platform::Status::success();
    };
    // All six fields are read before the results are looked at, and the first failure in this
    // order is the one reported.
    for (const auto& field :
         {text_field("id", node->id), text_field("text", node->text),
          text_field("accelerator", node->accelerator), text_field("item", node->predefined),
          bool_field("enabled", node->enabled), bool_field("checked", node->checked)})
        if (!field)
            return NodeResult::failure(field.error());
    // Refusing an unreadable accelerator here gives the page an error, where render_item would
    // silently show no keys.
    if (!node->accelerator.empty() && gtk_accelerator(node->accelerator).empty())
        return NodeResult::failure("Unreadable accelerator \"" + node->accelerator + "\"");
    if (node->type == T::Predefined) {
        const auto* p = find_predefined(node->predefined);
        if (!p)
            return NodeResult::failure("Unknown predefined menu item \"" + node->predefined +
                                       "\": expected one of " + predefined_names());
        // Only an absent key takes the standard text; an empty string given by the page is kept.
        if (!description.contains("text"))
            node->text = p->text;
    }
    if (auto it = description.find("icon"); it != description.end() && !it->is_null()) {
        if (node->type != T::Icon)
            return NodeResult::failure("Only an Icon item has an icon");
        // The value sits inside the description, but resource_arg reads a named argument of a
        // call. This stand-alone call carries the one value under the caller's own page and
        // window, so the handle is looked up for the same page.
        Call probe{call.command,
                   {{"icon", *it}},
                   call.window_label,
                   call.page_url,
                   call.page,
                   call.app,
                   {}};
        auto image = resource_arg<Image>(probe, "icon");
        if (!image)
            return NodeResult::failure(image.error());
        node->icon = *image;
    }
    if (auto it = description.find("handler"); it != description.end() && !it->is_null()) {
        Call probe{call.command,
                   {{"handler", *it}},
                   call.window_label,
                   call.page_url,
                   call.page,
                   call.app,
                   {}};
        auto channel = channel_arg(probe, "handler");
        if (!channel)
            return NodeResult::failure(channel.error());
        node->channel = *channel;
    }
    std::vector<NodePtr> children;
    if (auto it = description.find("items"); it != description.end() && !it->is_null()) {
        // Even an empty array is refused on an item that cannot hold others; null counts as
        // absent.
        if (!node->is_container())
            return NodeResult::failure("Only a Menu or a Submenu has items");
        if (!it->is_array())
            return NodeResult::failure(bad_field("items", "an array"));
        for (const auto& item : *it) {
            // An object describes a new item to be made; anything else is read as the handle of an
            // item the page already has.
            if (item.is_object()) {
                auto child = build(call, item, false, made, level + 1);
                if (!child)
                    return child;
                children.push_back(*child);
            } else {
                auto found = existing_item(call, item);
                if (!found)
                    return NodeResult::failure(found.error());
                children.push_back(*found);
            }
        }
    }
    // Children were pushed during the recursion, so `made` lists them before the menu that holds
    // them.
    made.push_back(node);
    // Uses the same checks as a later insertion, which catches an existing item listed twice or
    // already in another menu. The node is new and shown nowhere, so the refill inside has nothing
    // to draw.
    if (!children.empty())
        if (auto inserted = insert_items(*call.app.shell(), *node, std::move(children), 0);
            !inserted)
            return NodeResult::failure(inserted.error());
    return node;
}

} // namespace

namespace {

// The nodes by their D-Bus id. GTK thread only. Never destroyed: nodes in other static
// tables may outlive it at exit.
std::unordered_map<int, std::weak_ptr<MenuNode>>& dbus_nodes =
    *new std::unordered_map<int, std::weak_ptr<MenuNode>>;
// Starts at 1 because 0 marks a node without an id.
int next_dbus_id = 1;

} // namespace

// Items can outlive their menu as resources of the page. Clearing their raw parent pointer keeps
// it from dangling and lets them be inserted elsewhere.
MenuNode::~MenuNode() {
    for (const auto& item : items)
        if (item->parent == this)
            item->parent = nullptr;
    if (dbus_id)
        dbus_nodes.erase(dbus_id);
}

void MenuNode::closed() {
    // Unknown to the page, they are held by this menu alone (moving an item needs its id).
    // Those the page knows stay its own.
    for (const auto& item : items)
        if (!item->handed && item->rid)
            close_resource(item->owner, item->rid);
}

// A submenu is "a menu item" here, in line with name_of.
const char* MenuNode::kind() const {
    return type == Type::Menu ? "a menu" : "a menu item";
}

// Gives the same strings that build accepts as "kind", so Type::Item is "MenuItem". Predefined
// leaves the switch by its break and is returned below, which also gives the function a value on
// every path.
const char* type_name(MenuNode::Type type) {
    switch (type) {
    case MenuNode::Type::Menu:
        return "Menu";
    case MenuNode::Type::Submenu:
        return "Submenu";
    case MenuNode::Type::Item:
        return "MenuItem";
    case MenuNode::Type::Check:
        return "Check";
    case MenuNode::Type::Icon:
        return "Icon";
    case MenuNode::Type::Predefined:
        break;
    }
    return "Predefined";
}

NodeResult existing_item(const Call& call, const json& entry) {
    // Read as an argument of its own, so its errors read as any handle's do.
    Call probe{
        call.command, {{"item", entry}}, call.window_label, call.page_url, call.page, call.app, {}};
    return resource_arg<MenuNode>(probe, "item");
}

NodeResult make_node(Call& call, const json& description, bool top_level,
                     std::vector<NodePtr>* entered) {
    std::size_t count = count_descriptions(description, 0);
    // Checked for the whole tree before any node is made, so a description that is too large
    // leaves nothing half entered.
    if (resources_held(call.page) + count > resource_limit)
        return NodeResult::failure("Too many resources: a page may hold at most " +
                                   std::to_string(resource_limit));
    std::vector<NodePtr> made;
    auto node = build(call, description, top_level, made, 0);
    if (!node)
        return node;
    for (const auto& n : made) {
        auto rid = add_resource(call.page, n);
        if (!rid)
            return NodeResult::failure(rid.error());
        // The default id can only be set now, as the resource id is not known before: an item
        // entered as 12 gets the id "12".
        if (n->id.empty())
            n->id = std::to_string(*rid);
        // Handed over one by one, so if a later node cannot be entered the caller already has
        // those that were.
        if (entered)
            entered->push_back(n);
    }
    return node;
}

// Undo and Redo are plain items here, unlike Cut or Copy: choosing them passes the ids "undo" and
// "redo" to the application's handler and runs no editing command in the web view.
NodeResult make_default_menu(Call& call) {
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
    return make_node(call, {{"kind", "Menu"}, {"items", {edit}}}, true);
}

// All checks come before the first change, so a refusal leaves both the menu and the items as they
// were.
platform::Status insert_items(Shell& shell, MenuNode& menu, std::vector<NodePtr> items,
                              std::size_t position) {
    if (!menu.is_container())
        return platform::Status::failure(name_of(menu) + " is not a menu or submenu");
    if (position > menu.items.size())
        return platform::Status::failure("Position " + std::to_string(position) +
                                         " is out of range: " + name_of(menu) + " has " +
                                         std::to_string(menu.items.size()) + " items");
    // Counts the result, not just the new items: 998 present and 3 more make 1001, which is over
    // the limit of 1000.
    if (menu.items.size() + items.size() > menu_item_limit)
        return platform::Status::failure("Too many items: a menu holds at most " +
                                         std::to_string(menu_item_limit));
    std::set<MenuNode*> seen;
    for (const auto& item : items) {
        // Walks from the target up to its root. Meeting the item on the way means it would end up
        // below itself, and the loops that follow parent pointers would never end.
        for (const MenuNode* p = &menu; p; p = p->parent)
            if (p == item.get())
                return platform::Status::failure("Cannot insert " + name_of(*item) +
                                                 " into itself or its own submenu");
        if (item->type == MenuNode::Type::Menu)
            return platform::Status::failure(
                "A menu cannot be an item of another menu: use a Submenu");
        // An item has a single parent pointer, so it can be in one place only; the set catches an
        // item given twice in this same list, whose parent is still null.
        if (item->parent || !seen.insert(item.get()).second)
            return platform::Status::failure(name_of(*item) +
                                             " is already in a menu: remove it from there first");
        // For a menu at depth 15, a submenu with no submenus of its own gives 15 + 1 + 0 = 16 and
        // is allowed; one that holds another gives 17 and is refused.
        if (item->is_container() && depth(menu) + 1 + height(*item) > menu_depth_limit)
            return platform::Status::failure("Menus nested too deep: at most " +
                                             std::to_string(menu_depth_limit) + " levels");
    }
    for (const auto& item : items)
        item->parent = &menu;
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                      items.end());
    // The widgets are rebuilt before the listeners are told, so a listener sees tree and screen
    // agree.
    refill(shell, menu);
    changed(menu);
    return platform::Status::success();
}

// A position past the end gives null and changes nothing. The removed node keeps its text, state
// and own items, and can be inserted again.
NodePtr remove_item(Shell& shell, MenuNode& menu, std::size_t position) {
    if (position >= menu.items.size())
        return nullptr;
    // Taken before the erase, which may drop the last other reference to the node.
    NodePtr item = menu.items[position];
    menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(position));
    item->parent = nullptr;
    refill(shell, menu);
    changed(menu);
    return item;
}

// Changes the labels in place, so no menu is rebuilt.
void set_text(Shell&, MenuNode& node, std::string text) {
    node.text = std::move(text);
    for (const auto& view : node.item_views)
        gtk_label_set_text(GTK_LABEL(view.label), node.text.c_str());
    changed(node);
}

void set_enabled(Shell&, MenuNode& node, bool enabled) {
    node.enabled = enabled;
    for (const auto& view : node.item_views)
        gtk_widget_set_sensitive(view.item, enabled);
    changed(node);
}

// For check items only: each view is cast to a check menu item. The node's value is set first,
// then the widgets follow under syncing; without the flag, each widget that flips would call
// on_item_activate, and the page would get events for a change it made itself.
void set_checked(Shell&, MenuNode& node, bool checked) {
    node.checked = checked;
    syncing = true;
    for (const auto& view : node.item_views)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(view.item), checked);
    syncing = false;
    changed(node);
}

// The string is stored as given; checking that it can be read is left to the caller. Keys are
// bound to the widget when it is rendered, so the menu holding the item is rebuilt and the old
// binding goes with the old widget.
void set_accelerator(Shell& shell, MenuNode& node, std::string accelerator) {
    node.accelerator = std::move(accelerator);
    if (node.parent)
        refill(shell, *node.parent);
    changed(node);
}

// render_item decides between a bare label and a box with an image, so the row has to be made
// anew. A null icon leaves the label alone.
void set_icon(Shell& shell, MenuNode& node, std::shared_ptr<Image> icon) {
    node.icon = std::move(icon);
    if (node.parent)
        refill(shell, *node.parent);
    changed(node);
}

namespace {

// One group per window, made at first use and kept on the window, so a replaced menu bar reuses
// it. The window's data owns the first reference and drops it when the window goes.
GtkAccelGroup* page_accels(Window& window) {
    const char* key = "tarvex-page-accels";
    auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window.window), key));
    if (!group) {
        group = gtk_accel_group_new();
        gtk_window_add_accel_group(window.window, group);
        g_object_set_data_full(G_OBJECT(window.window), key, group, g_object_unref);
    }
    return group;
}

// Keeps the menu alive while the widget shows it, even if the page closes its handle. refill looks
// under this same key for top-level menus, so the two must agree.
void hold(GtkWidget* widget, const NodePtr& menu) {
    g_object_set_data_full(G_OBJECT(widget), "tarvex-menu", new NodePtr(menu),
                           [](gpointer data) { delete static_cast<NodePtr*>(data); });
}

} // namespace

GtkWidget* build_page_menu_bar(Shell& shell, Window& window, const NodePtr& menu) {
    GtkWidget* bar = gtk_menu_bar_new();
    hold(bar, menu);
    // Passing the window's group makes the accelerators work as keys, at every level of submenu.
    fill(shell, bar, menu, window.id, page_accels(window));
    return bar;
}

GtkWidget* build_page_popup(Shell& shell, Window& window, const NodePtr& menu) {
    GtkWidget* popup = gtk_menu_new();
    hold(popup, menu);
    fill(shell, popup, menu, window.id, nullptr);
    // GTK destroys an attached menu together with the window, and its handlers then remove the
    // views.
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.window), nullptr);
    return popup;
}

// Works only when the window's child is a box; otherwise it returns without touching anything.
void replace_menu_bar(Window& window, GtkWidget* bar) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.window));
    if (!box || !GTK_IS_BOX(box))
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    // Destroying the old bar also releases the menu it held and drops its views.
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BAR(c->data))
            gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    if (!bar)
        return;
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // pack_start puts the bar after the children already there, so it is moved to the top.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    gtk_widget_show_all(bar);
}

namespace {

// Prefers the window the menu was shown in, then the active one, then the first in the list. It
// gives null only when there are no windows.
Window* acting_window(Shell& shell, std::uint64_t window_id) {
    if (Window* window = find_window(shell, window_id))
        return window;
    for (auto& window : shell.windows)
        if (gtk_window_is_active(window->window))
            return window.get();
    return shell.windows.empty() ? nullptr : shell.windows.front().get();
}

// Carries out a predefined item by name; a name that matches no branch, such as "Separator", does
// nothing.
void act(Shell& shell, const std::string& name, std::uint64_t window_id) {
    // Handled before a window is looked for, so that quitting works with none open.
    if (name == "Quit") {
        shell.app.exit(0);
        return;
    }
    Window* window = acting_window(shell, window_id);
    if (!window)
        return;
    static const std::pair<const char*, const char*> editing[] = {
        {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
    for (const auto& [item, command] : editing)
        if (name == item) {
            webkit_web_view_execute_editing_command(window->view, command);
            return;
        }
    // A window not yet realized has no GdkWindow; its state is then taken as 0, and Fullscreen
    // turns full screen on.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
    GdkWindowState state =
        gdk_window ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
    // Maximize and Fullscreen are toggles: the branch that undoes the state is tested first, and
    // the plain one is reached only when the state is not set.
    if (name == "Minimize")
        gtk_window_iconify(window->window);
    else if (name == "Maximize" && gtk_window_is_maximized(window->window))
        gtk_window_unmaximize(window->window);
    else if (name == "Maximize")
        gtk_window_maximize(window->window);
    else if (name == "Fullscreen" && (state & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window->window);
    else if (name == "Fullscreen")
        gtk_window_fullscreen(window->window);
    else if (name == "Hide")
        gtk_widget_hide(GTK_WIDGET(window->window));
    else if (name == "CloseWindow")
        close(*window);
    else if (name == "About")
        gtk_show_about_dialog(window->window, "program-name", shell.context.product_name.c_str(),
                              "version", shell.context.version.c_str(), nullptr);
}

} // namespace

void activate(Shell& shell, const NodePtr& node, std::uint64_t window_id) {
    // Tested here too, because a choice need not come through on_item_activate, which has its own
    // test.
    if (!node->enabled)
        return;
    if (node->type == MenuNode::Type::Predefined) {
        act(shell, node->predefined, window_id);
        return;
    }
    if (node->type == MenuNode::Type::Menu || node->type == MenuNode::Type::Submenu)
        return;
    // A Check adds its state as it stands, for example {"id": "wrap", "checked": true}. Nothing is
    // toggled here, so a caller has to change the state beforehand, as on_item_activate does.
    json event = {{"id", node->id}};
    if (node->type == MenuNode::Type::Check)
        event["checked"] = node->checked;
    if (node->channel)
        node->channel->send(event);
    if (shell.on_menu) {
        auto handler = shell.on_menu; // a copy: the handler may change menus
        handler(shell.app, node->id);
    }
}

// A listener cannot be taken out again, so whatever it captures has to stay valid for as long as
// menus can change.
void on_menu_change(std::function<void(MenuNode&)> listener) {
    change_listeners.push_back(std::move(listener));
}

// A node without a parent is its own root. The walk ends because insert_items refuses cycles.
MenuNode& root_of(MenuNode& node) {
    MenuNode* p = &node;
    while (p->parent)
        p = p->parent;
    return *p;
}

int dbus_id_of(const NodePtr& node) {
    // A node keeps its first id for life; repeated calls return the same one.
    if (!node->dbus_id) {
        // Wraps after 2^31 ids, past those still in use.
        while (dbus_nodes.count(next_dbus_id))
            next_dbus_id = next_dbus_id == INT_MAX ? 1 : next_dbus_id + 1;
        node->dbus_id = next_dbus_id;
        // After INT_MAX the count goes back to 1, not 0, which stands for "no id".
        next_dbus_id = next_dbus_id == INT_MAX ? 1 : next_dbus_id + 1;
        // Held weakly, so being listed here does not keep a node alive; its destructor takes the
        // entry out.
        dbus_nodes[node->dbus_id] = node;
    }
    return node->dbus_id;
}

// Null for an id never given or already freed, so a late request for a vanished item can be told
// apart.
NodePtr node_by_dbus_id(int id) {
    auto it = dbus_nodes.find(id);
    return it == dbus_nodes.end() ? nullptr : it->second.lock();
}

// Counts live nodes that have been given an id, since each entry goes with its node.
std::size_t dbus_ids_in_use() {
    return dbus_nodes.size();
}

} // namespace tarvex::shell
