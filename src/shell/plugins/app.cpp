// The "app" group: the application's name, version, identifier, installation kind and
// shell version, and the listeners for the desktop theme.
#include "shell/plugins/app.hpp"

#include "platform/runtime.hpp"
#include "shell/installation.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvex::shell {

namespace {

using nlohmann::json;

const char* bundle_text(BundleType type) {
    switch (type) {
    case BundleType::Deb:
        return "deb";
    case BundleType::AppImage:
        return "appimage";
    case BundleType::Binary:
        break;
    }
    return "binary";
}

// The dpkg answer does not change while the process runs, so it is asked once. Asked on the
// GTK thread and answered on the runtime's, so it is the one piece here behind a lock.
struct KnownBundle {
    std::mutex mutex;
    std::optional<BundleType> type;
};

boost::asio::awaitable<void> answer_bundle_type(std::shared_ptr<KnownBundle> known, Reply reply) {
    auto asking = owned_by_package(executable_path());
    BundleType type = co_await std::move(asking) ? BundleType::Deb : BundleType::Binary;
    {
        std::lock_guard lock(known->mutex);
        known->type = type;
    }
    reply.resolve(bundle_text(type));
}

void name(Call& call) {
    call.reply.resolve(call.app.shell()->context.product_name);
}

void version(Call& call) {
    call.reply.resolve(call.app.shell()->context.version);
}

void identifier(Call& call) {
    call.reply.resolve(call.app.shell()->context.identifier);
}

void bundle(const std::shared_ptr<KnownBundle>& bundle, Call& call) {
    BundleType type = bundle_type();
    if (type == BundleType::Binary) {
        std::optional<BundleType> known;
        {
            std::lock_guard lock(bundle->mutex);
            known = bundle->type;
        }
        if (!known) {
            platform::spawn(platform::runtime_executor(), "app bundle type",
                            answer_bundle_type(bundle, call.reply));
            return;
        }
        type = *known;
    }
    call.reply.resolve(bundle_text(type));
}

void shell_version_of(Call& call) {
    // These functions report the WebKitGTK library loaded at run time, which can differ from the
    // headers used for the build.
    call.reply.resolve(std::string(shell_version) + " (WebKitGTK " +
                       std::to_string(webkit_get_major_version()) + "." +
                       std::to_string(webkit_get_minor_version()) + "." +
                       std::to_string(webkit_get_micro_version()) + ")");
}

// Application events a page can listen for. "theme": the desktop's light or dark
// preference changed; the payload is {"theme": "light"|"dark"}.
struct AppListener {
    // Handed to the page as the key for remove_listener. Ids count up from 1 and are not reused,
    // so 0 marks an entry that was never registered.
    std::uint64_t id = 0;
    std::string event;
    PageChannel channel;
};

// The group's listeners, made by app_plugin() and held by its commands and its settings
// handlers. GTK thread only: every entry checks it.
struct AppListeners {
    std::vector<AppListener> list;
    std::uint64_t next_id = 1;
    std::string last_theme;
};
using AppListenersPtr = std::shared_ptr<AppListeners>;

// A "notify" handler; the changed property is not needed.
void on_settings_changed(GObject*, gpointer, gpointer data) {
    platform::require_gtk_thread("app theme change");
    auto& listeners = **static_cast<AppListenersPtr*>(data);
    std::string theme = desktop_theme();
    if (theme == listeners.last_theme)
        return;
    listeners.last_theme = theme;
    for (const auto& listener : listeners.list)
        if (listener.event == "theme")
            listener.channel.send({{"event", "theme"}, {"payload", {{"theme", theme}}}});
}

void register_listener(AppListeners& listeners, Call& call) {
    platform::require_gtk_thread("app register_listener");
    auto event = string_arg(call, "event");
    auto channel = channel_arg(call, "handler");
    if (!event || !channel) {
        call.reply.reject(!event ? event.error() : channel.error());
        return;
    }
    if (*event != "theme") {
        call.reply.reject("Unknown application event \"" + *event + "\": expected \"theme\"");
        return;
    }
    std::uint64_t id = listeners.next_id++;
    listeners.list.push_back({id, *event, *channel});
    call.reply.resolve(id);
}

void remove_listener(AppListeners& listeners, Call& call) {
    platform::require_gtk_thread("app remove_listener");
    auto id = id_arg(call, "id");
    if (!id) {
        call.reply.reject(id.error());
        return;
    }
    // Only the document that registered a listener can remove it.
    auto removed = std::erase_if(listeners.list, [&](const AppListener& l) {
        return l.id == *id && l.channel.target.window_id == call.page.window_id &&
               l.channel.target.document_key == call.page.document_key;
    });
    if (removed == 0) {
        call.reply.reject("Application listener " + std::to_string(*id) + " not found");
        return;
    }
    call.reply.resolve(nullptr);
}

// The handler's own hold on the listeners, for as long as the signal stays connected.
void connect_settings(GtkSettings* settings, const char* signal, const AppListenersPtr& listeners) {
    g_signal_connect_data(
        settings, signal, G_CALLBACK(on_settings_changed), new AppListenersPtr(listeners),
        [](gpointer data, GClosure*) { delete static_cast<AppListenersPtr*>(data); },
        GConnectFlags(0));
}

} // namespace

std::string desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    // Without default settings, as when there is no display, the answer is "light".
    if (!settings)
        return "light";
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    std::string name = theme_name ? theme_name : "";
    // g_object_get returned a copy of the string, which belongs to the caller.
    g_free(theme_name);
    // The length test keeps size() - 5 from wrapping around on short names. The match is
    // case-sensitive: "Adwaita-dark" counts as dark, while a name ending in "-Dark" depends on the
    // preference alone.
    bool dark_name = name.size() >= 5 && (name.compare(name.size() - 5, 5, "-dark") == 0 ||
                                          name.compare(name.size() - 5, 5, ":dark") == 0);
    return prefer_dark || dark_name ? "dark" : "light";
}

Plugin app_plugin() {
    auto listeners = std::make_shared<AppListeners>();
    auto known_bundle = std::make_shared<KnownBundle>();
    Plugin plugin;
    plugin.name = "app";
    plugin.commands = {
        {"name", name},
        {"version", version},
        {"identifier", identifier},
        {"bundle_type", [known_bundle](Call& call) { bundle(known_bundle, call); }},
        {"shell_version", shell_version_of},
        {"register_listener", [listeners](Call& call) { register_listener(*listeners, call); }},
        {"remove_listener", [listeners](Call& call) { remove_listener(*listeners, call); }}};
    plugin.page_script = scripts::app;
    plugin.setup = [listeners](const AppHandle&) {
        platform::require_gtk_thread("app setup");
        g_debug("app: watching the desktop theme");
        if (GtkSettings* settings = gtk_settings_get_default()) {
            listeners->last_theme = desktop_theme();
            connect_settings(settings, "notify::gtk-application-prefer-dark-theme", listeners);
            connect_settings(settings, "notify::gtk-theme-name", listeners);
        }
        return platform::Status::success();
    };
    plugin.document_gone = [listeners](std::uint64_t window_id) {
        platform::require_gtk_thread("app document_gone");
        std::erase_if(listeners->list, [&](const AppListener& l) {
            return l.channel.target.window_id == window_id;
        });
    };
    return plugin;
}

} // namespace tarvex::shell
