// The "opener" group: addresses and files handed to the desktop, and links that would
// open a new window.
#include "shell/plugins/opener.hpp"

#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"
#include "shell/url_pattern.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace tarvex::shell {

namespace {

struct Target {
    bool reveal = false;
    std::string address;  // the address to open, or the file's file: address to show
    std::string fallback; // what xdg-open (or the replacement) is given
};

std::string describe(const Target& target) {
    return target.reveal ? "Failed to reveal item" : "Failed to open address";
}

void open_with_program(const std::string& program, const Target& target, const Reply& reply) {
    platform::SpawnOptions options;
    options.describe_failure_as = describe(target) + " with " + program;
    auto pid = platform::spawn_detached(program, {program, target.fallback}, environ, options);
    if (!pid)
        reply.reject(describe(target) + ": " + pid.error());
    else
        reply.resolve(nullptr);
}

void open_with_xdg_open(const Target& target, const Reply& reply) {
    gchar* found = g_find_program_in_path("xdg-open");
    if (!found) {
        reply.reject(describe(target) +
                     ": neither the desktop portal nor xdg-open is available; install the "
                     "xdg-utils package for xdg-open");
        return;
    }
    std::string program = found;
    g_free(found);
    open_with_program(program, target, reply);
}

// Without a running session bus GIO would start one through dbus-launch and leave it behind.
bool session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Job {
    Target target;
    Reply reply;
};

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_object_unref(source);
    if (answer) {
        g_variant_unref(answer);
        job->reply.resolve(nullptr);
        return;
    }
    // A service that is missing or cannot be started means the desktop has none; one that
    // took the call and then did not answer may still act on it, so it is not repeated.
    bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string message = error->message;
    g_error_free(error);
    if (timed_out) {
        job->reply.reject(describe(job->target) + ": " + message);
    } else {
        g_debug("opener: the desktop's interface did not take it (%s); trying xdg-open",
                message.c_str());
        open_with_xdg_open(job->target, job->reply);
    }
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<Job*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        // The page still gets its answer, from xdg-open; only this line tells of the bus.
        platform::err_line(std::string("The session bus could not be reached, so xdg-open opens "
                                       "this instead of the desktop portal: ") +
                           (error ? error->message : "no reason given"));
        g_clear_error(&error);
        open_with_xdg_open(job->target, job->reply);
        delete job;
        return;
    }
    if (job->target.reveal) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", job->target.address.c_str());
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems",
                               g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, on_called, job);
    } else {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.OpenURI", "OpenURI",
            g_variant_new("(ssa{sv})", "", job->target.address.c_str(), &options),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_called, job);
    }
}

// The desktop's default handler: the portal or the file manager's interface where the
// session has them, xdg-open otherwise. Nothing here blocks the GTK thread.
void open_target(const std::string& replacement, Target target, const Reply& reply) {
    if (!replacement.empty()) {
        open_with_program(replacement, target, reply);
        return;
    }
    if (!session_bus_present()) {
        open_with_xdg_open(target, reply);
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Job{std::move(target), reply});
}

std::vector<std::string> scope_for(const Call& call) {
    const auto& grants = call.app.shell()->capabilities;
    auto patterns = scope_of(grants, "opener", call.window_label, call.page_url);
    for (auto& p : scope_of(grants, call.command, call.window_label, call.page_url))
        patterns.push_back(std::move(p));
    return patterns;
}

// Spaces and control characters are no part of a well-formed address, and a handler could
// read them as the end of it.
bool plain_text(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// The schemes a link may hand to the desktop's handler; the same as the program's limits.
bool link_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// A link clicked in a page whose calls the capability refuses: nobody waits for an answer,
// so a failure goes to the log.
void open_link(const std::string& replacement, const AppHandle& app, const std::string& url) {
    auto parts = plain_text(url) ? parse_url(url) : std::nullopt;
    if (!parts || !link_scheme(parts->scheme) ||
        ((parts->scheme == "http" || parts->scheme == "https") && parts->host.empty()))
        return;
    Reply reply(
        "open link",
        [url](bool ok, const std::string& text) {
            if (!ok)
                platform::err_line("Could not open " + url + ": " + text);
        },
        app);
    open_target(replacement, Target{false, url, url}, reply);
}

void open_url(const std::string& replacement, Call& call) {
    auto url = string_arg(call, "url");
    if (!url) {
        call.reply.reject(url.error());
        return;
    }
    auto parts = plain_text(*url) ? parse_url(*url) : std::nullopt;
    if (!parts || parts->scheme.empty() ||
        ((parts->scheme == "http" || parts->scheme == "https") && parts->host.empty())) {
        call.reply.reject("Invalid address: " + *url);
        return;
    }
    if (!opener_allows(scope_for(call), *url)) {
        call.reply.reject("Address not allowed by the opener's scope: " + *url);
        return;
    }
    open_target(replacement, Target{false, *url, *url}, call.reply);
}

void reveal_item_in_dir(const std::string& replacement, Call& call) {
    auto path = path_arg(call, "path");
    if (!path) {
        call.reply.reject(path.error());
        return;
    }
    if (!g_path_is_absolute(path->c_str())) {
        call.reply.reject("Invalid argument path for command " + call.command +
                          ": expected an absolute path");
        return;
    }
    // The limits are addresses: a path is checked as its file: address.
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    std::string address = uri ? uri : "";
    g_free(uri);
    if (address.empty() || !opener_allows(scope_for(call), address)) {
        call.reply.reject("Path not allowed by the opener's scope: " + *path);
        return;
    }
    struct stat st {};
    if (stat(path->c_str(), &st) != 0) {
        call.reply.reject("Failed to reveal item: no such file or directory: " + *path);
        return;
    }
    // Without the file manager's interface the best left is its folder.
    gchar* dir = g_path_get_dirname(path->c_str());
    std::string folder = dir;
    g_free(dir);
    open_target(replacement, Target{true, address, folder}, call.reply);
}

} // namespace

bool opener_allows(const std::vector<std::string>& patterns, std::string_view address) {
    auto parts = parse_url(address);
    auto colon = address.find(':');
    if (!parts || colon == std::string_view::npos)
        return false;
    std::string_view rest = address.substr(colon + 1);
    for (const auto& pattern : patterns) {
        auto p = pattern.find(':');
        if (p == std::string::npos)
            continue;
        std::string scheme = pattern.substr(0, p);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
        if (glob_match(scheme, parts->scheme) &&
            glob_match(std::string_view(pattern).substr(p + 1), rest))
            return true;
    }
    return false;
}

Plugin opener_plugin(std::string replacement) {
    Plugin plugin;
    plugin.name = "opener";
    plugin.commands = {{"open_url", [replacement](Call& call) { open_url(replacement, call); }},
                       {"reveal_item_in_dir",
                        [replacement](Call& call) { reveal_item_in_dir(replacement, call); }}};
    // The helpers, and the click listener that opens links meant for a new window: a bubbling
    // listener on window, added while the click is on its way down, runs after every listener
    // the page has. References are taken at start, before the page's scripts could replace them.
    plugin.page_script = scripts::opener;
    plugin.setup = [replacement](const AppHandle& app) {
        auto& links = app.shell()->links;
        links.open = [replacement, app](const std::string& url) {
            open_link(replacement, app, url);
        };
        links.taken_by_page = [app](const Window& window) {
            const char* uri = webkit_web_view_get_uri(window.view);
            return uri &&
                   admits(app.shell()->capabilities, "plugin:opener|open_url", window.label, uri);
        };
        links.committed = [app](Window& window) {
            if (app.shell()->links.taken_by_page(window))
                eval(window, "document.dispatchEvent(new CustomEvent('__desktop_links_taken'));");
        };
        return platform::Status::success();
    };
    return plugin;
}

} // namespace tarvex::shell
