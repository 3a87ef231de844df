// The page's "tray" commands: status-area icons made, found, changed and removed, each
// shown on the session bus by the menus' status notifier half.
#include "shell/plugins/tray.hpp"

#include "platform/runtime.hpp"
#include "shell/plugins/image.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <glib.h>

#include <map>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using TrayPtr = std::shared_ptr<Tray>;

// Every tray icon by its id; the page's resource ids are handles on these. GTK thread only.
struct Trays {
    std::map<std::string, TrayPtr> by_id;
    unsigned next_serial = 1; // for the icons' bus names
};
using TraysPtr = std::shared_ptr<Trays>;

json describe(const TrayPtr& tray) {
    return {{"rid", tray->rid}, {"id", tray->id}};
}

// A text option: null clears it.
platform::Result<std::string> optional_text(const json& value, const char* name) {
    if (value.is_null())
        return std::string();
    if (!value.is_string())
        return platform::Result<std::string>::failure("Invalid tray option " + std::string(name) +
                                                      ": expected a string or null");
    return value.get<std::string>();
}

platform::Result<std::shared_ptr<Image>> icon_value(const Call& call, const json& value) {
    if (value.is_null())
        return std::shared_ptr<Image>();
    return resource_arg<Image>(call, value, "icon");
}

platform::Result<MenuNodePtr> menu_value(const Call& call, const json& value) {
    using R = platform::Result<MenuNodePtr>;
    if (value.is_null())
        return MenuNodePtr();
    auto menu = resource_arg<MenuNode>(call, value, "menu");
    if (menu && (*menu)->type != MenuNode::Type::Menu)
        return R::failure("Resource " + std::to_string((*menu)->rid) +
                          " is a menu item, not a menu");
    return menu;
}

// By value: the caller's pointer may be the table's own entry, which the erase frees.
void remove_tray(Trays& trays, TrayPtr tray) {
    trays.by_id.erase(tray->id);
    withdraw(*tray);
    g_debug("tray: icon \"%s\" removed", tray->id.c_str());
    if (tray->rid)
        close_resource(tray->owner, tray->rid);
}

void new_tray(const TraysPtr& trays, Call& call) {
    json options = call.args.value("options", json::object());
    if (options.is_null())
        options = json::object();
    if (!options.is_object())
        return call.reply.reject("Invalid argument options for command " + call.command +
                                 ": expected an object");
    auto tray = std::make_shared<Tray>();
    tray->shell = call.app.shell();
    for (const auto& [name, field] : {std::pair{"id", &tray->id}, std::pair{"title", &tray->title},
                                      std::pair{"tooltip", &tray->tooltip}})
        if (auto it = options.find(name); it != options.end()) {
            auto text = optional_text(*it, name);
            if (!text)
                return call.reply.reject(text.error());
            *field = std::move(*text);
        }
    for (const char* name : {"visible", "menuOnLeftClick", "iconAsTemplate"})
        if (auto it = options.find(name);
            it != options.end() && !it->is_null() && !it->is_boolean())
            return call.reply.reject("Invalid tray option " + std::string(name) +
                                     ": expected true or false");
    tray->visible = options.value("visible", true);
    tray->menu_on_left_click = options.value("menuOnLeftClick", true);
    if (auto it = options.find("icon"); it != options.end()) {
        auto icon = icon_value(call, *it);
        if (!icon)
            return call.reply.reject(icon.error());
        tray->icon = *icon;
    }
    if (auto it = options.find("menu"); it != options.end()) {
        auto menu = menu_value(call, *it);
        if (!menu)
            return call.reply.reject(menu.error());
        tray->menu = *menu;
    }
    if (auto it = call.args.find("handler"); it != call.args.end() && !it->is_null()) {
        auto channel = channel_arg(call, "handler");
        if (!channel)
            return call.reply.reject(channel.error());
        tray->channel = *channel;
    }
    if (!tray->id.empty() && trays->by_id.count(tray->id))
        return call.reply.reject("A tray icon with the id \"" + tray->id + "\" exists already");
    auto rid = add_resource(call.page, tray);
    if (!rid)
        return call.reply.reject(rid.error());
    if (tray->id.empty())
        tray->id = std::to_string(*rid);
    trays->by_id[tray->id] = tray;
    tray->on_closed = [weak = std::weak_ptr<Trays>(trays)](Tray& closing) {
        auto trays = weak.lock();
        if (!trays)
            return;
        auto it = trays->by_id.find(closing.id);
        if (it != trays->by_id.end() && it->second.get() == &closing)
            remove_tray(*trays, it->second);
    };
    publish(*tray, trays->next_serial++);
    g_debug("tray: icon \"%s\" made", tray->id.c_str());
    call.reply.resolve(describe(tray));
}

TrayPtr find_tray(const Trays& trays, const Call& call, const std::string& id) {
    auto it = trays.by_id.find(id);
    if (it == trays.by_id.end())
        return nullptr;
    const auto& owner = it->second->owner;
    // Another document's icon is not this page's to see.
    if (owner.window_id != call.page.window_id || owner.document_key != call.page.document_key)
        return nullptr;
    return it->second;
}

void get_by_id(const TraysPtr& trays, Call& call) {
    auto id = string_arg(call, "id");
    if (!id)
        return call.reply.reject(id.error());
    auto tray = find_tray(*trays, call, *id);
    if (!tray)
        return call.reply.resolve(nullptr);
    auto rid = resource_id(call.page, tray);
    if (!rid)
        return call.reply.reject(rid.error());
    call.reply.resolve(describe(tray));
}

void remove_by_id(const TraysPtr& trays, Call& call) {
    auto id = string_arg(call, "id");
    if (!id)
        return call.reply.reject(id.error());
    auto tray = find_tray(*trays, call, *id);
    if (!tray)
        return call.reply.reject("Tray icon \"" + *id + "\" not found");
    remove_tray(*trays, tray);
    call.reply.resolve(nullptr);
}

// A command on one tray icon: the page's resource, still in the table of icons.
template <class F> CommandHandler on_tray(const TraysPtr& trays, F change) {
    return [trays, change](Call& call) {
        platform::require_gtk_thread("tray command");
        auto tray = resource_arg<Tray>(call, "rid");
        if (!tray)
            return call.reply.reject(tray.error());
        if (!trays->by_id.count((*tray)->id))
            return call.reply.reject("Tray icon \"" + (*tray)->id + "\" was removed");
        if (auto changed = change(call, **tray); !changed)
            return call.reply.reject(changed.error());
        call.reply.resolve(nullptr);
    };
}

platform::Status change_icon(Call& call, Tray& tray) {
    // A missing argument counts as null, so it removes the icon. The menu, tooltip and title
    // setters treat theirs the same way.
    auto icon = icon_value(call, call.args.value("icon", json()));
    if (!icon)
        return platform::Status::failure(icon.error());
    tray.icon = *icon;
    announce(tray, TrayChange::Icon);
    return platform::Status::success();
}

platform::Status change_menu(Call& call, Tray& tray) {
    auto menu = menu_value(call, call.args.value("menu", json()));
    if (!menu)
        return platform::Status::failure(menu.error());
    // Set before announcing, which reads the new menu to build its signal.
    tray.menu = *menu;
    announce(tray, TrayChange::Menu);
    return platform::Status::success();
}

platform::Status change_tooltip(Call& call, Tray& tray) {
    auto text = optional_text(call.args.value("tooltip", json()), "tooltip");
    if (!text)
        return platform::Status::failure(text.error());
    tray.tooltip = std::move(*text);
    announce(tray, TrayChange::Tooltip);
    return platform::Status::success();
}

platform::Status change_title(Call& call, Tray& tray) {
    auto text = optional_text(call.args.value("title", json()), "title");
    if (!text)
        return platform::Status::failure(text.error());
    tray.title = std::move(*text);
    announce(tray, TrayChange::Title);
    return platform::Status::success();
}

platform::Status change_visible(Call& call, Tray& tray) {
    auto visible = bool_arg(call, "visible");
    if (!visible)
        return platform::Status::failure(visible.error());
    tray.visible = *visible;
    announce(tray, TrayChange::Status);
    return platform::Status::success();
}

platform::Status change_show_menu_on_left_click(Call& call, Tray& tray) {
    auto on_left = bool_arg(call, "onLeft");
    if (!on_left)
        return platform::Status::failure(on_left.error());
    tray.menu_on_left_click = *on_left;
    announce(tray, TrayChange::Menu);
    return platform::Status::success();
}

// Template icons are macOS's.
platform::Status no_linux_meaning(Call&, Tray&) {
    // Succeeds without looking at its arguments, but on_tray still rejects a bad handle or a
    // removed icon.
    return platform::Status::success();
}

// The icon goes over the bus as pixels, so no directory is needed for icon files; the path
// is still read as every path is.
platform::Status check_temp_dir_path(Call& call, Tray&) {
    auto path = optional_path_arg(call, "path");
    return path ? platform::Status::success() : platform::Status::failure(path.error());
}

// A command on the table of icons.
template <class F> CommandHandler with(const TraysPtr& trays, F command) {
    return [trays, command](Call& call) {
        platform::require_gtk_thread("tray command");
        command(trays, call);
    };
}

} // namespace

Plugin tray_plugin() {
    auto trays = std::make_shared<Trays>();
    Plugin plugin;
    plugin.name = "tray";
    plugin.commands = {
        {"new", with(trays, new_tray)},
        {"get_by_id", with(trays, get_by_id)},
        {"remove_by_id", with(trays, remove_by_id)},
        {"set_icon", on_tray(trays, change_icon)},
        {"set_menu", on_tray(trays, change_menu)},
        {"set_tooltip", on_tray(trays, change_tooltip)},
        {"set_title", on_tray(trays, change_title)},
        {"set_visible", on_tray(trays, change_visible)},
        {"set_show_menu_on_left_click", on_tray(trays, change_show_menu_on_left_click)},
        {"set_icon_as_template", on_tray(trays, no_linux_meaning)},
        {"set_temp_dir_path", on_tray(trays, check_temp_dir_path)},
    };
    plugin.page_script = scripts::tray;
    plugin.document_gone = [trays](std::uint64_t window_id) {
        platform::require_gtk_thread("tray document_gone");
        std::vector<TrayPtr> gone;
        for (const auto& [id, tray] : trays->by_id)
            if (tray->owner.window_id == window_id)
                gone.push_back(tray);
        for (const auto& tray : gone)
            remove_tray(*trays, tray);
    };
    return plugin;
}

} // namespace tarvex::shell
