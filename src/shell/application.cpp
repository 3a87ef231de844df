// Application::run: the web context, the plugins' commands and set-up, and the main loop.
#include "shell/application.hpp"

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/local_pages.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::shell {

// Appends, whereas each of the three setters below replaces what an earlier call stored.
Application& Application::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Application& Application::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Application& Application::on_menu_event(MenuHandler handler) {
    on_menu_ = std::move(handler);
    return *this;
}

Application& Application::invoke_handler(InvokeHandler handler) {
    on_invoke_ = std::move(handler);
    return *this;
}

namespace {

// The identifier becomes one path component under the user's data and cache directories. With ".."
// the private mode would land on the parent of the data directory, and "a/b" would name a nested
// one.
bool usable_directory_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The signed-in page's session cookie is in there: no other user may read it. A directory
// that exists with wider bits, from an earlier version or another tool, is tightened.
void make_private_directory(const char* path) {
    // The mode applies only to directories created here; an existing one keeps its bits, hence the
    // check on the open descriptor below. A failure is logged and the start goes on.
    if (g_mkdir_with_parents(path, 0700) != 0) {
        int error = errno;
        platform::err_line(std::string("Failed to create the web data directory ") + path + ": " +
                           platform::errno_text(error));
        return;
    }
    platform::Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // Any group or other bit triggers the change: 0755 & 077 is 055, so it is tightened, while
    // 0700 & 077 is 0 and is left alone.
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 ||
        ((st.st_mode & 077) && ::fchmod(dir.get(), 0700) != 0))
        platform::err_line(std::string("Failed to make the web data directory ") + path +
                           " private: " + platform::errno_text(errno));
}

// Cookies and local storage live in the user's data and cache directories under the
// application's identifier, so a signed-in page stays signed in across launches.
WebKitWebContext* make_web_context(const std::string& identifier) {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    make_private_directory(data_dir);
    make_private_directory(cache_dir);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    // WebKitGTK keeps cookies in memory unless a persistent storage is named.
    gchar* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies,
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    g_free(cookies);
    g_free(cache_dir);
    g_free(data_dir);
    // The pages are remote content with native powers behind them.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return context;
}

} // namespace

platform::Status Application::run(Context context, int* argc, char*** argv) {
    using platform::Status;
    auto capabilities = resolve(context.capabilities);
    if (!capabilities)
        return Status::failure(capabilities.error());
    if (!usable_directory_name(context.identifier))
        return Status::failure("invalid application identifier \"" + context.identifier + "\"");
    if (!gtk_init_check(argc, argv))
        return Status::failure("cannot open a display");
    // Held from here, not only while the loop runs, so that the plugins' set-up already
    // counts as the GTK thread for require_gtk_thread.
    if (!g_main_context_acquire(nullptr))
        return Status::failure("the main context belongs to another thread");
    struct Release {
        ~Release() { g_main_context_release(nullptr); }
    } release;

    Shell shell;
    shell.app = handle_;
    shell.context = std::move(context);
    shell.capabilities = std::move(*capabilities);
    shell.on_menu = std::move(on_menu_);
    shell.on_invoke = std::move(on_invoke_);
    shell.web_context = make_web_context(shell.context.identifier);
    register_local_pages(shell);

    std::vector<Plugin> plugins;
    plugins.push_back(event_plugin());
    for (auto& plugin : plugins_)
        plugins.push_back(std::move(plugin));
    plugins_.clear();
    std::string helpers;
    for (auto& plugin : plugins) {
        for (auto& [name, handler] : plugin.commands)
            shell.commands["plugin:" + plugin.name + "|" + name] = std::move(handler);
        if (plugin.document_gone)
            shell.document_gone.push_back(plugin.document_gone);
        if (!plugin.page_script.empty())
            helpers += "{\n" + plugin.page_script + "\n}\n";
    }
    shell.page_api_script = page_api_script(helpers);

    handle_.attach(&shell);
    auto fail = [&](std::string error) {
        handle_.attach(nullptr);
        return Status::failure(std::move(error));
    };
    for (auto& plugin : plugins) {
        if (plugin.setup)
            if (auto set_up = plugin.setup(handle_); !set_up)
                return fail("plugin " + plugin.name + ": " + set_up.error());
        g_debug("plugin %s: %zu commands, ready", plugin.name.c_str(), plugin.commands.size());
    }
    if (setup_)
        if (auto set_up = setup_(handle_); !set_up)
            return fail(set_up.error());

    shell.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(shell.loop);
    g_main_loop_unref(shell.loop);
    shell.loop = nullptr;
    handle_.attach(nullptr);
    return Status::success();
}

} // namespace tarvex::shell
