// What the shell is told of this program: identity, local pages, icon, updater settings, and the
// one grant that says what the dashboard may call.

#include "app/app_context.hpp"

#include "app/embedded_files.hpp"
#include "app/self_update.hpp"

#include <algorithm>
#include <utility>

namespace tarvex::app {

namespace {

using Group = std::pair<const char*, std::vector<const char*>>;

// What the dashboard may use of the stock facilities. Of the window facility only the
// queries and the maximize toggle: the page cannot move, resize, show, hide or close a
// window. Of the HTTP client everything but cancelling.
const std::vector<Group> granted_groups = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"http", {"fetch", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"oauth", {"cancel", "start"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"websocket", {"connect", "send"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
      "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
};

// The suffixes are compared with case, so "A.PNG" falls through to the last line. An embedded page
// of a new kind needs its own case here, or it is served as plain bytes.
std::string mime_type_of(std::string_view path) {
    auto ends_with = [&](std::string_view ext) {
        // The length test must come first: for a path shorter than the suffix the subtraction
        // would wrap and substr would throw. For "index.html", 10 - 5 leaves ".html".
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends_with(".html"))
        return "text/html";
    if (ends_with(".png"))
        return "image/png";
    if (ends_with(".css"))
        return "text/css";
    if (ends_with(".js"))
        return "text/javascript";
    if (ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

} // namespace

const std::vector<std::string>& granted_commands() {
    // Built on the first call and then kept, so the returned reference stays valid. That call must
    // come after granted_groups is initialised; a call from another file's static initialiser
    // could keep an empty list for good.
    static const std::vector<std::string> commands = [] {
        std::vector<std::string> list;
        // The facility "http" with the name "fetch" becomes "plugin:http|fetch", the same spelling
        // make_context uses as a scope key.
        for (const auto& [facility, names] : granted_groups)
            for (const char* name : names)
                list.push_back(std::string("plugin:") + facility + "|" + name);
        return list;
    }();
    return commands;
}

std::vector<std::string> remote_page_contexts(const Config& config) {
    std::vector<std::string> contexts;
    // Without an origin the dashboard's window is never made: nothing to grant it.
    if (auto dashboard = origin_of(config.dashboard_url))
        contexts.push_back(*dashboard);
    // The search avoids listing the development origin twice when the dashboard's own address
    // already has it.
    if (config.admit_development_server &&
        std::find(contexts.begin(), contexts.end(), development_origin) == contexts.end())
        contexts.push_back(development_origin);
    // May be empty, when the dashboard address gives no origin and the development server is not
    // admitted.
    return contexts;
}

shell::Context make_context(const Config& config) {
    shell::Context context;
    context.product_name = product_name;
    context.version = version;
    context.package_name = package_name;
    context.identifier = config.bundle_id;
    // The type is derived from the page's name alone; the bytes are not examined.
    for (const auto& page : embedded_pages())
        context.assets.push_back({std::string(page.name), mime_type_of(page.name), page.bytes});
    // Without an embedded icon both fields keep their defaults. Of several icons only the first is
    // used.
    if (!embedded_icon().empty()) {
        context.window_icon_rgba = embedded_icon().front().bytes;
        // The size is stated here, not read from the icon's bytes, so embedding an icon of another
        // size means changing this number too.
        context.window_icon_size = 32;
    }

    // One grant serves both the local pages and the remote origins in the window "main". A name
    // added to granted_groups is therefore open to the remote dashboard as well.
    shell::Capability grant;
    grant.identifier = "default";
    grant.windows = {"main"};
    grant.local = true;
    grant.remote = remote_page_contexts(config);
    grant.commands = granted_commands();
    // This key names a single command, while "opener" below names a whole facility. The list holds
    // the five local ports 51050 to 51054, each with any path; another port needs its own entry.
    grant.scopes["plugin:http|fetch"] = {"http://localhost:51050/**", "http://localhost:51051/**",
                                         "http://localhost:51052/**", "http://localhost:51053/**",
                                         "http://localhost:51054/**"};
    // Only these four schemes are listed, so a file address matches none of the patterns.
    grant.scopes["opener"] = {"mailto:*", "tel:*", "http://*", "https://*"};
    // The grant is moved from here, so everything in it must be set above this line.
    context.capabilities.push_back(std::move(grant));

    // An endpoint in the configuration replaces the default entirely. Otherwise the address is the
    // stable channel's latest.json on update_host, over https. This assignment sets the whole
    // "updater" value, so the optional keys below have to come after it.
    context.plugin_config["updater"] = {
        {"endpoints",
         {config.updater_endpoint.empty()
              ? "https://" + config.update_host + "/channels/stable/latest.json"
              : config.updater_endpoint}},
        {"pubkey", config.updater_pubkey}};
    // The key is added only when self-update is off; otherwise it is absent, not false.
    if (!config.self_update)
        context.plugin_config["updater"]["disabled"] = self_update_disabled;
    // An empty target is left out instead of being passed on as an empty string.
    if (!config.updater_target.empty())
        context.plugin_config["updater"]["target"] = config.updater_target.string();
    return context;
}

} // namespace tarvex::app
