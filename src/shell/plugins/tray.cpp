#include "shell/plugins/tray.hpp"

#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <map>

namespace tarvex::shell {

namespace {

using nlohmann::json;
using TrayPtr = std::shared_ptr<Tray>;

// Every tray icon by its id; the page's resource ids are handles on these. GTK thread only.
std::map<std::string, TrayPtr> trays;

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

platform::Result<std::shared_ptr<Image>> icon_value(Call& call, const json& value) {
    if (value.is_null())
        return std::shared_ptr<Image>();
    Call probe{
        call.command, {{"icon", value}}, call.window_label, call.page_url, call.page, call.app, {}};
    return resource_arg<Image>(probe, "icon");
}

platform::Result<std::shared_ptr<MenuNode>> menu_value(Call& call, const json& value) {
    using R = platform::Result<std::shared_ptr<MenuNode>>;
    if (value.is_null())
        return std::shared_ptr<MenuNode>();
    Call probe{
        call.command, {{"menu", value}}, call.window_label, call.page_url, call.page, call.app, {}};
    auto menu = resource_arg<MenuNode>(probe, "menu");
    if (menu && (*menu)->type != MenuNode::Type::Menu)
        return R::failure("Resource " + std::to_string((*menu)->rid) +
                          " is a menu item, not a menu");
    return menu;
}

void new_tray(Call& call) {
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
    if (!tray->id.empty() && trays.count(tray->id))
        return call.reply.reject("A tray icon with the id \"" + tray->id + "\" exists already");
    auto rid = add_resource(call.page, tray);
    if (!rid)
        return call.reply.reject(rid.error());
    if (tray->id.empty())
        tray->id = std::to_string(*rid);
    trays[tray->id] = tray;
    publish(*tray);
    call.reply.resolve(describe(tray));
}

TrayPtr find_tray(const Call& call, const std::string& id) {
    auto it = trays.find(id);
    if (it == trays.end())
        return nullptr;
    const auto& owner = it->second->owner;
    // Another document's icon is not this page's to see.
    if (owner.window_id != call.page.window_id || owner.document_key != call.page.document_key)
        return nullptr;
    return it->second;
}

void get_by_id(Call& call) {
    auto id = string_arg(call, "id");
    if (!id)
        return call.reply.reject(id.error());
    auto tray = find_tray(call, *id);
    if (!tray)
        return call.reply.resolve(nullptr);
    auto rid = resource_id(call.page, tray);
    if (!rid)
        return call.reply.reject(rid.error());
    call.reply.resolve(describe(tray));
}

// By value: the caller's pointer may be the table's own entry, which the erase frees.
void remove_tray(TrayPtr tray) {
    trays.erase(tray->id);
    withdraw(*tray);
    if (tray->rid)
        close_resource(tray->owner, tray->rid);
}

} // namespace

void Tray::closed() {
    auto it = trays.find(id);
    if (it != trays.end() && it->second.get() == this)
        remove_tray(it->second);
}

namespace {

void remove_by_id(Call& call) {
    auto id = string_arg(call, "id");
    if (!id)
        return call.reply.reject(id.error());
    auto tray = find_tray(call, *id);
    if (!tray)
        return call.reply.reject("Tray icon \"" + *id + "\" not found");
    remove_tray(tray);
    call.reply.resolve(nullptr);
}

// A command on one tray icon: the page's resource, still in the table of icons.
template <class F> CommandHandler on_tray(F change) {
    return [change](Call& call) {
        auto tray = resource_arg<Tray>(call, "rid");
        if (!tray)
            return call.reply.reject(tray.error());
        if (!trays.count((*tray)->id))
            return call.reply.reject("Tray icon \"" + (*tray)->id + "\" was removed");
        if (auto changed = change(call, **tray); !changed)
            return call.reply.reject(changed.error());
        call.reply.resolve(nullptr);
    };
}

platform::Result<bool> bool_value(const Call& call, const char* name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || !it->is_boolean())
        return platform::Result<bool>::failure("Invalid argument " + std::string(name) +
                                               " for command " + call.command +
                                               ": expected true or false");
    return it->get<bool>();
}

platform::Status change_icon(Call& call, Tray& tray) {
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
    auto visible = bool_value(call, "visible");
    if (!visible)
        return platform::Status::failure(visible.error());
    tray.visible = *visible;
    announce(tray, TrayChange::Status);
    return platform::Status::success();
}

platform::Status change_show_menu_on_left_click(Call& call, Tray& tray) {
    auto on_left = bool_value(call, "onLeft");
    if (!on_left)
        return platform::Status::failure(on_left.error());
    tray.menu_on_left_click = *on_left;
    announce(tray, TrayChange::Menu);
    return platform::Status::success();
}

// Template icons are macOS's.
platform::Status no_linux_meaning(Call&, Tray&) {
    return platform::Status::success();
}

// The icon goes over the bus as pixels, so no directory is needed for icon files; the path
// is still read as every path is.
platform::Status check_temp_dir_path(Call& call, Tray&) {
    auto path = optional_path_arg(call, "path");
    return path ? platform::Status::success() : platform::Status::failure(path.error());
}

} // namespace

Plugin tray_plugin() {
    Plugin plugin;
    plugin.name = "tray";
    plugin.commands = {
        {"new", new_tray},
        {"get_by_id", get_by_id},
        {"remove_by_id", remove_by_id},
        {"set_icon", on_tray(change_icon)},
        {"set_menu", on_tray(change_menu)},
        {"set_tooltip", on_tray(change_tooltip)},
        {"set_title", on_tray(change_title)},
        {"set_visible", on_tray(change_visible)},
        {"set_show_menu_on_left_click", on_tray(change_show_menu_on_left_click)},
        {"set_icon_as_template", on_tray(no_linux_meaning)},
        {"set_temp_dir_path", on_tray(check_temp_dir_path)},
    };
    plugin.page_script = scripts::tray;
    plugin.setup = [](const AppHandle&) {
        on_menu_change([](MenuNode& node) {
            MenuNode& root = root_of(node);
            for (const auto& [id, tray] : trays)
                if (tray->menu.get() == &root)
                    announce(*tray, TrayChange::MenuItems);
        });
        return platform::Status::success();
    };
    plugin.document_gone = [](std::uint64_t window_id) {
        std::vector<TrayPtr> gone;
        for (const auto& [id, tray] : trays)
            if (tray->owner.window_id == window_id)
                gone.push_back(tray);
        for (const auto& tray : gone)
            remove_tray(tray);
    };
    return plugin;
}

} // namespace tarvex::shell
