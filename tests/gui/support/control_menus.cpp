/*
 * Answers the requests that look at menus or choose from them, both a window's menu bar and popup
 * menus. menu_request finds the menu shell, then either tree_of turns it into nested JSON or
 * item_at walks it by labels to the item to activate. Popups are found among GTK's toplevels,
 * since each menu has a window of its own. Everything here works on live widgets and has to run on
 * the GTK thread.
 */
#include "support/control_menus.hpp"

#include "shell/menus/dbusmenu.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace tarvex::test {

namespace {

using nlohmann::json;

// Searches a menu item's contents to any depth, as label and image may sit in a box inside the
// item. The results are written only on a match, so the caller sets both to null first; with
// several of a kind the last one stays.
void find_child(GtkWidget* widget, GtkWidget** label, GtkWidget** image) {
    if (GTK_IS_LABEL(widget)) {
        *label = widget;
    } else if (GTK_IS_IMAGE(widget)) {
        *image = widget;
    } else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next)
            find_child(GTK_WIDGET(c->data), label, image);
        g_list_free(children);
    }
}

// The text as shown, without the underscore that marks a mnemonic: an item made as "_Open" is
// "Open", which is also how a path has to name it.
std::string label_of(GtkWidget* item) {
    GtkWidget *label = nullptr, *image = nullptr;
    find_child(item, &label, &image);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// The key that activates the item (a menu bar's) or the key its label only shows (a popup's).
std::string accelerator_of(GtkWidget* item, GtkWidget* label) {
    guint key = 0;
    GdkModifierType mods{};
    GList* closures = gtk_widget_list_accel_closures(item);
    // The keys that really activate the item come first: each closure is looked up in its accel
    // group by pointer, up to the first key found.
    for (GList* c = closures; c && !key; c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* found = gtk_accel_group_find(
            group,
            [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
                return candidate == wanted;
            },
            closure);
        if (found)
            key = found->accel_key, mods = found->accel_mods;
    }
    g_list_free(closures);
    // Only when no closure gave a key is the label asked, which can show one that is bound to
    // nothing.
    if (!key && label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    gchar* name = key ? gtk_accelerator_name(key, mods) : nullptr;
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// Goes down into submenus by calling itself. A separator has only its kind; "accelerator",
// "checked", "icon" and "items" are there only for entries that have them.
json tree_of(GtkWidget* menu_shell) {
    json items = json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* item = GTK_WIDGET(c->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            items.push_back({{"kind", "separator"}});
            continue;
        }
        GtkWidget *label = nullptr, *image = nullptr;
        find_child(item, &label, &image);
        json entry = {{"label", label ? gtk_label_get_text(GTK_LABEL(label)) : ""},
                      {"enabled", static_cast<bool>(gtk_widget_get_sensitive(item))},
                      {"kind", "item"}};
        if (std::string key = accelerator_of(item, label); !key.empty())
            entry["accelerator"] = key;
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            entry["kind"] = "check";
            entry["checked"] =
                static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
        }
        // gtk_image_get_pixbuf is meant for images that store a pixbuf, so icons set by name or in
        // another form are left out.
        if (image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF) {
            GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(image));
            int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
            // Rows can be padded, so a row starts at y * stride, not y * w * n. With 3 pixels of 3
            // channels and a stride of 12, pixel (2, 1) starts at 12 + 6 = 18.
            int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
            const guchar* px = gdk_pixbuf_read_pixels(p);
            // Always four values a pixel: where the pixbuf has no alpha, n is 3 and the fourth
            // becomes 255, fully opaque.
            std::vector<int> rgba;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 4; ++k)
                        rgba.push_back(k < n ? px[y * stride + x * n + k] : 255);
            entry["icon"] = {{"width", w}, {"height", h}, {"rgba", rgba}};
        }
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
            // Set last, so an item with a submenu is a "submenu" whatever it was called before.
            entry["kind"] = "submenu";
            entry["items"] = tree_of(sub);
        }
        items.push_back(entry);
    }
    g_list_free(children);
    return items;
}

// Looks through all children of the window's box, so the bar need not be the first; null if there
// is none.
GtkWidget* bar_of(shell::Window& window) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.window));
    GtkWidget* bar = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BAR(c->data))
            bar = GTK_WIDGET(c->data);
    g_list_free(children);
    return bar;
}

// The item at a path of labels, and the menu shell it is in.
GtkWidget* item_at(GtkWidget* menu_shell, const json& path, GtkWidget** parent) {
    // Each step is searched in the shell the step before led to: for ["File", "Open"], "File" in
    // the bar, then "Open" in its submenu. The first of equal labels wins, and an empty path finds
    // nothing.
    GtkWidget* found = nullptr;
    for (const auto& step : path) {
        found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
        for (GList* c = children; c && !found; c = c->next)
            if (!GTK_IS_SEPARATOR_MENU_ITEM(c->data) &&
                label_of(GTK_WIDGET(c->data)) == step.get<std::string>())
                found = GTK_WIDGET(c->data);
        g_list_free(children);
        if (!found)
            return nullptr;
        *parent = menu_shell;
        // parent was set before going down, so at the end it is the shell that holds the found
        // item and not that item's own submenu.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found)))
            menu_shell = sub;
    }
    return found;
}

// A menu not attached to anything has a null attach widget, which is no menu item either, so it
// counts as a popup. Submenus of a popup hang on its items and are left out; tree_of reaches them
// through their parent.
std::vector<GtkWidget*> open_popups() {
    std::vector<GtkWidget*> menus;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
        // A popup menu's own window; submenus of a bar have theirs too, but are attached.
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child) &&
            !GTK_IS_MENU_ITEM(gtk_menu_get_attach_widget(GTK_MENU(child))))
            menus.push_back(child);
    }
    g_list_free(toplevels);
    return menus;
}

// Every page popup alive, shown or not (a menu bar's submenus are attached to its items).
std::size_t popups_alive() {
    // The same test as in open_popups but without asking for a mapped menu, so a popup that was
    // closed and not yet destroyed still counts.
    std::size_t n = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
        if (child && GTK_IS_MENU(child) &&
            !GTK_IS_MENU_ITEM(gtk_menu_get_attach_widget(GTK_MENU(child))))
            ++n;
    }
    g_list_free(toplevels);
    return n;
}

} // namespace

// A request for a menu op gets an answer even when it fails, with ok false; an empty optional
// means the op is none of these, and the caller goes on trying others.
std::optional<json> menu_request(shell::Shell& shell, const json& request) {
    const std::string op = request.value("op", "");
    shell::Window* window = shell::find_window(shell, request.value("label", std::string()));
    if (op == "menu_tree") {
        // A window without a bar is still ok, with a null bar; only an unknown window is not.
        GtkWidget* bar = window ? bar_of(*window) : nullptr;
        return json{{"ok", window != nullptr}, {"bar", bar ? tree_of(bar) : json()}};
    }
    if (op == "menu_activate") {
        GtkWidget* bar = window ? bar_of(*window) : nullptr;
        GtkWidget* parent = nullptr;
        GtkWidget* item =
            bar ? item_at(bar, request.value("path", json::array()), &parent) : nullptr;
        // Fires the item directly, without opening the menus on the way to it.
        if (item)
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
        return json{{"ok", item != nullptr}};
    }
    if (op == "menu_counts")
        return json{
            {"ok", true}, {"popups", popups_alive()}, {"dbus_ids", shell::dbus_menu_ids_in_use()}};
    if (op == "popups") {
        json list = json::array();
        for (GtkWidget* menu : open_popups())
            list.push_back(tree_of(menu));
        return json{{"ok", true}, {"popups", list}};
    }
    if (op == "popup_activate") {
        // With several popups open, the path is looked up in the first of them only.
        auto menus = open_popups();
        GtkWidget* parent = nullptr;
        GtkWidget* item =
            menus.empty() ? nullptr
                          : item_at(menus.front(), request.value("path", json::array()), &parent);
        if (item) {
            // Goes through the shell that holds the item, as a click would, and TRUE makes that
            // shell close afterwards. parent is set whenever item is.
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(parent), item, TRUE);
            // A click in a submenu closes the whole menu; the submenu here was never
            // opened from its item, so it does not know the menu it belongs to.
            if (gtk_widget_get_mapped(menus.front()))
                gtk_menu_shell_deactivate(GTK_MENU_SHELL(menus.front()));
        }
        return json{{"ok", item != nullptr}};
    }
    return std::nullopt;
}

} // namespace tarvex::test
