// Menus as GTK widgets: menu bars and popups made from menu trees, kept current as the
// trees change, and what choosing an item does.
#include "shell/menus/gtk_view.hpp"

#include "shell/image.hpp"
#include "shell/menus/accelerator.hpp"
#include "shell/menus/predefined.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using T = MenuNode::Type;

// The node's own accelerator wins. Only a predefined item without one falls back to the key in the
// predefined table, and a name the table lacks gives an empty string.
std::string accelerator_of(const MenuNode& node) {
    if (!node.accelerator.empty() || node.type != T::Predefined)
        return node.accelerator;
    const auto* p = find_predefined(node.predefined);
    return p ? p->accelerator : "";
}

// What an item widget carries for its signal handlers. The node is held by a shared pointer, so an
// item taken out of its menu stays alive while a widget still shows it; window_id tells activate
// which window the choice came from.
struct WidgetRef {
    Shell* shell;
    MenuNodePtr node;
    std::uint64_t window_id;
};

// Declared ahead because fill and render_item call each other: a submenu is filled while its own
// item is being rendered.
void fill(Shell& shell, GtkWidget* menu_shell, const MenuNodePtr& node, std::uint64_t window_id,
          GtkAccelGroup* accel);

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* ref = static_cast<WidgetRef*>(data);
    MenuNodePtr node = ref->node; // the handler may drop the widget
    if (!node->enabled) {
        // Something activated a widget the user cannot: GTK toggled it all the same.
        if (node->type == T::Check)
            set_checked(*ref->shell, *node, node->checked);
        return;
    }
    // The node must take the widget's new state before activate runs, because activate reports
    // node->checked to the page. A box just ticked arrives there as checked true.
    if (node->type == T::Check) {
        // GTK has toggled this widget already; the others follow it.
        set_checked(*ref->shell, *node, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    }
    activate(*ref->shell, node, ref->window_id);
}

// Takes the dying widget out of the node's views, so the setters below no longer reach it. GTK
// emits destroy while the object data still exists, so the WidgetRef can be read here.
void on_item_destroy(GtkWidget* widget, gpointer data) {
    auto& views = static_cast<WidgetRef*>(data)->node->item_views;
    std::erase_if(views, [&](const MenuNode::ItemView& v) { return v.item == widget; });
}

// The handler holds the node weakly: a menu shell's signal must not keep a menu alive, and a node
// that is already gone has no list left to tidy.
void on_shell_destroy(GtkWidget* widget, gpointer data) {
    if (auto node = static_cast<std::weak_ptr<MenuNode>*>(data)->lock())
        std::erase_if(node->shell_views,
                      [&](const MenuNode::ShellView& v) { return v.shell == widget; });
}

// Menu icons are drawn at most 16 pixels high.
GdkPixbuf* icon_pixbuf(const Image& image) {
    GdkPixbuf* p = image.pixbuf;
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    // Both ways out give the caller a reference of its own, which make_label drops once the image
    // widget has taken the picture.
    if (h <= 16)
        return GDK_PIXBUF(g_object_ref(p));
    // The width shrinks in proportion: 64 by 32 becomes 32 by 16. For a very narrow picture the
    // division gives 0, as with 8 by 200, and the lower bound of 1 keeps the size valid for
    // scaling.
    int sw = std::max(1, w * 16 / h);
    return gdk_pixbuf_scale_simple(p, sw, 16, GDK_INTERP_BILINEAR);
}

// Builds the item's content by hand and returns the label, which render_item records so that
// set_text can change it in place. An Icon node that has no picture yet gets the bare label.
GtkWidget* make_label(const MenuNode& node, GtkWidget* item) {
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    // The application menu's editing items keep their mnemonics while they have their own
    // texts.
    if (node.type == T::Predefined && node.mnemonic)
        if (const auto* p = find_predefined(node.predefined);
            p && *p->mnemonic && node.text == p->text)
            gtk_label_set_text_with_mnemonic(GTK_LABEL(label), p->mnemonic);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Ties the label to the item so that it displays the accelerators add_key binds to that item.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (node.type == T::Icon && node.icon) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GdkPixbuf* pixbuf = icon_pixbuf(*node.icon);
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
        g_object_unref(pixbuf);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    return label;
}

// In a window's bar the keys work; a popup only shows them.
void add_key(const MenuNode& node, GtkWidget* item, GtkWidget* label, GtkAccelGroup* accel) {
    std::string text = gtk_accelerator(accelerator_of(node));
    if (text.empty())
        return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(text.c_str(), &key, &mods);
    // A submenu's key is only displayed even in a bar, since render_item connects no activate
    // handler to submenu items.
    if (accel && node.type != T::Submenu)
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    else
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GtkWidget* render_item(Shell& shell, const MenuNodePtr& node, std::uint64_t window_id,
                       GtkAccelGroup* accel) {
    // A separator gets neither a WidgetRef nor an entry in item_views, so the setters pass it by.
    if (node->is_separator())
        return gtk_separator_menu_item_new();
    GtkWidget* item = node->type == T::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* label = make_label(*node, item);
    gtk_widget_set_sensitive(item, node->enabled);
    // The state is set before the activate handler is connected. Setting a check item emits
    // activate, which would otherwise count as the user choosing it.
    if (node->type == T::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
    add_key(*node, item, label, accel);
    auto* ref = new WidgetRef{&shell, node, window_id};
    if (node->type == T::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        if (accel)
            gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
        // The submenu registers itself in the node's shell_views here, so a later change to its
        // items rebuilds this submenu and not the whole bar.
        fill(shell, submenu, node, window_id, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), ref);
    }
    g_signal_connect(item, "destroy", G_CALLBACK(on_item_destroy), ref);
    // The reference lives as long as the widget.
    g_object_set_data_full(G_OBJECT(item), "tarvex-menu-node", ref,
                           [](gpointer data) { delete static_cast<WidgetRef*>(data); });
    node->item_views.push_back({item, label});
    return item;
}

// GTK returns a fresh list of the children, so destroying them while walking it does no harm; the
// list itself is then freed. Each destroyed item leaves its node's views through on_item_destroy.
void clear(GtkWidget* menu_shell) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
    for (GList* c = children; c; c = c->next)
        gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// Rebuilds the whole shell from the node's items rather than patching it, so it serves both the
// first showing and every refill.
void fill(Shell& shell, GtkWidget* menu_shell, const MenuNodePtr& node, std::uint64_t window_id,
          GtkAccelGroup* accel) {
    clear(menu_shell);
    for (const auto& item : node->items)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell),
                              render_item(shell, item, window_id, accel));
    // A refill meets a shell that is already listed. Adding it again would make each later change
    // fill it twice and would stack up destroy handlers.
    bool known = std::any_of(node->shell_views.begin(), node->shell_views.end(),
                             [&](const auto& v) { return v.shell == menu_shell; });
    if (!known) {
        node->shell_views.push_back({menu_shell, window_id, accel});
        g_signal_connect_data(
            menu_shell, "destroy", G_CALLBACK(on_shell_destroy), new std::weak_ptr<MenuNode>(node),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); },
            static_cast<GConnectFlags>(0));
    }
    // New widgets start hidden. GtkMenu shows only its children on this call, so filling a popup
    // does not open it.
    gtk_widget_show_all(menu_shell);
}

// Finds the shared pointer behind a plain reference, first among the parent's items, then through
// a widget that shows the node. A top-level menu has neither, so the result is null and refill
// turns to the pointer stored by hold.
MenuNodePtr shared_of(MenuNode& node) {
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
    MenuNodePtr node = shared_of(container);
    // The walk uses a copy because fill and the destroy handlers change shell_views.
    auto views = container.shell_views;
    for (const auto& view : views) {
        if (!node) {
            // A top-level menu: its bars and popups hold it.
            auto* held =
                static_cast<MenuNodePtr*>(g_object_get_data(G_OBJECT(view.shell), "tarvex-menu"));
            if (!held)
                continue;
            fill(shell, view.shell, *held, view.window_id, view.accel);
        } else {
            fill(shell, view.shell, node, view.window_id, view.accel);
        }
    }
}

// Each window has one group, made on first use and reused by every later bar. The window's object
// data owns the reference made here.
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

// Keeps a top-level menu alive while its bar or popup exists. It must be called before any refill
// of that widget, which finds the menu by this key.
void hold(GtkWidget* widget, const MenuNodePtr& menu) {
    g_object_set_data_full(G_OBJECT(widget), "tarvex-menu", new MenuNodePtr(menu),
                           [](gpointer data) { delete static_cast<MenuNodePtr*>(data); });
}

} // namespace

// Everything is checked before the tree is touched, so a refusal leaves both tree and widgets as
// they were.
platform::Status insert_items(Shell& shell, MenuNode& menu, std::vector<MenuNodePtr> items,
                              std::size_t position) {
    if (auto fits = check_insert(menu, items, position); !fits)
        return fits;
    insert(menu, std::move(items), position);
    refill(shell, menu);
    return platform::Status::success();
}

// A position past the end yields null and rebuilds nothing. Otherwise the returned pointer keeps
// the item alive while refill destroys its widgets.
MenuNodePtr remove_item(Shell& shell, MenuNode& menu, std::size_t position) {
    MenuNodePtr item = take(menu, position);
    if (item)
        refill(shell, menu);
    return item;
}

// GTK's plain setter takes the text literally and clears a mnemonic set earlier, so an underscore
// in the new text shows as one.
void set_text(Shell&, MenuNode& node, std::string text) {
    node.text = std::move(text);
    for (const auto& view : node.item_views)
        gtk_label_set_text(GTK_LABEL(view.label), node.text.c_str());
    notify(node, MenuChange::Properties);
}

void set_enabled(Shell&, MenuNode& node, bool enabled) {
    node.enabled = enabled;
    for (const auto& view : node.item_views)
        gtk_widget_set_sensitive(view.item, enabled);
    notify(node, MenuChange::Properties);
}

// The node must be a Check, since the views are cast to check items. During a click the clicked
// widget already has the value, and the call changes just the others.
void set_checked(Shell&, MenuNode& node, bool checked) {
    node.checked = checked;
    // GTK emits activate when the program sets a check item: not the user's choice.
    for (const auto& view : node.item_views) {
        g_signal_handlers_block_matched(view.item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                        reinterpret_cast<gpointer>(on_item_activate), nullptr);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(view.item), checked);
        g_signal_handlers_unblock_matched(view.item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                          reinterpret_cast<gpointer>(on_item_activate), nullptr);
    }
    notify(node, MenuChange::Properties);
}

// The key is bound when an item is rendered, so the parent's items are rendered anew. Without a
// parent, only the watchers hear of the change.
void set_accelerator(Shell& shell, MenuNode& node, std::string accelerator) {
    node.accelerator = std::move(accelerator);
    if (node.parent)
        refill(shell, *node.parent);
    notify(node, MenuChange::Properties);
}

// A picture changes how make_label lays the item out, so the siblings are rebuilt with it instead
// of changing the widget in place.
void set_icon(Shell& shell, MenuNode& node, std::shared_ptr<Image> icon) {
    node.icon = std::move(icon);
    if (node.parent)
        refill(shell, *node.parent);
    notify(node, MenuChange::Properties);
}

GtkWidget* build_page_menu_bar(Shell& shell, Window& window, const MenuNodePtr& menu) {
    GtkWidget* bar = gtk_menu_bar_new();
    hold(bar, menu);
    fill(shell, bar, menu, window.id, page_accels(window));
    return bar;
}

GtkWidget* build_page_popup(Shell& shell, Window& window, const MenuNodePtr& menu) {
    GtkWidget* popup = gtk_menu_new();
    hold(popup, menu);
    // With no accelerator group, add_key writes the keys on the labels and binds none.
    fill(shell, popup, menu, window.id, nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.window), nullptr);
    return popup;
}

// Works only when the window's child is a box; otherwise it returns without placing the bar. Old
// bars are destroyed, which also removes them from their menus' views.
void replace_menu_bar(Window& window, GtkWidget* bar) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.window));
    if (!box || !GTK_IS_BOX(box))
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BAR(c->data))
            gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    if (!bar)
        return;
    // Packing puts the bar after the box's other children, so it is then moved to the front.
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    gtk_widget_show_all(bar);
}

// Checks enabled again because not every caller comes through on_item_activate. A predefined item
// acts on the window and sends no event; for the others the page's channel hears first, then the
// application's handler.
void activate(Shell& shell, const MenuNodePtr& node, std::uint64_t window_id) {
    if (!node->enabled || node->is_container())
        return;
    if (node->type == T::Predefined) {
        if (const auto* p = find_predefined(node->predefined))
            p->act(shell, acting_window(shell, window_id));
        return;
    }
    json event = {{"id", node->id}};
    if (node->type == T::Check)
        event["checked"] = node->checked;
    if (node->channel)
        node->channel->send(event);
    if (shell.on_menu) {
        auto handler = shell.on_menu; // a copy: the handler may change menus
        handler(shell.app, node->id);
    }
}

} // namespace tarvex::shell
