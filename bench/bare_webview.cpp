// The start-up baselines: a bare WebKitGTK program that does what the application's
// windows need and nothing else.
//   bench_bare_webview one URL   one visible web view on URL
//   bench_bare_webview two URL   a visible splash view on a local page (a custom scheme
//                                serving a small page from memory), then a hidden main view
//                                on URL, shown when its load finishes
// Options, each a probe of what a part of the application's start-up costs in WebKit:
//   --sandbox   the web processes run sandboxed, as the application's do
//   --scripts   each view gets a user content manager of its own with the application's
//               page scripts: the relay in a script world of its own with a reply-carrying
//               message handler, the page API in the page's world, and for the main view a
//               page script; the handler keeps every message unanswered
//   --related   two: the main view is made related to the splash view, so that WebKit may
//               put both in one web process
// It runs until it is ended (SIGTERM) or 60 seconds pass.
#include "shell/scripts.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char splash_page[] = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>Tarvex</title><style>html,body{margin:0;height:100%;background:#fff}
body{display:flex;align-items:center;justify-content:center}
.s{width:20px;height:20px;border:2px solid rgba(0,0,0,.1);border-top-color:rgba(0,0,0,.5);
border-radius:50%;animation:t .75s linear infinite}@keyframes t{to{transform:rotate(1turn)}}
</style></head><body><div class="s"></div></body></html>)";

struct Options {
    bool two = false;
    bool sandbox = false;
    bool scripts = false;
    bool related = false;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(splash_page, sizeof splash_page - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof splash_page - 1, "text/html");
    g_object_unref(stream);
}

void replace(std::string& text, const char* what, const std::string& with) {
    text.replace(text.find(what), std::strlen(what), with);
}

// The page API with every plugin's helpers, put together as the application does.
std::string page_api() {
    namespace s = tarvex::shell::scripts;
    std::string helpers;
    for (auto script : {s::app, s::updater, s::process, s::opener, s::websocket, s::http, s::window,
                        s::webview, s::path, s::resources, s::image, s::menu, s::tray})
        helpers += "{\n" + std::string(script) + "\n}\n";
    std::string api(s::page_api);
    replace(api, "PLUGIN_SCRIPTS", helpers);
    return api;
}

// Kept unanswered, as the application keeps the relay's waiting message until it has
// something to deliver.
gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                    gpointer) {
    webkit_script_message_reply_ref(reply);
    return TRUE;
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                const char* const* allow) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

WebKitUserContentManager* scripts_for(bool main) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "desktop",
                                                                           "desktop-bridge");
    g_signal_connect(manager, "script-message-with-reply-received::desktop", G_CALLBACK(on_message),
                     nullptr);
    std::string relay(tarvex::shell::scripts::relay);
    replace(relay, "CALL_LIMIT", "33554432");
    add_script(manager, relay, "desktop-bridge", nullptr);
    add_script(manager, page_api(), nullptr, nullptr);
    if (main) {
        const char* const allow[] = {"http://localhost/*", nullptr};
        add_script(manager,
                   "if ([\"http://localhost:3000\"].indexOf(location.origin) !== -1) {\n"
                   "window.__TARVEX_DESKTOP__=true;window.__TARVEX_WS_SECRET__='0123456789abcdef"
                   "0123456789abcdef';window.__TARVEX_WS_URL__='ws://localhost:40000';\n}",
                   nullptr, allow);
    }
    return manager;
}

GtkWidget* window_with_view(WebKitWebContext* context, const Options& options, bool main,
                            WebKitWebView* related, WebKitWebView** view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarvex");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    WebKitUserContentManager* manager = options.scripts ? scripts_for(main) : nullptr;
    if (related)
        *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", manager, nullptr));
    else
        *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", manager, nullptr));
    if (manager)
        g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
    gtk_widget_show(GTK_WIDGET(*view));
    return window;
}

void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED)
        gtk_widget_show(GTK_WIDGET(window));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    options.two = argc >= 3 && std::strcmp(argv[1], "two") == 0;
    bool usage = argc < 3 || (!options.two && std::strcmp(argv[1], "one") != 0);
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--sandbox") == 0)
            options.sandbox = true;
        else if (std::strcmp(argv[i], "--scripts") == 0)
            options.scripts = true;
        else if (std::strcmp(argv[i], "--related") == 0 && options.two)
            options.related = true;
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s one|two URL [--sandbox] [--scripts] [--related]\n",
                     argv[0]);
        return 2;
    }
    alarm(60);
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(context, options.sandbox);
    WebKitWebView* view = nullptr;
    if (options.two) {
        webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
        GtkWidget* splash = window_with_view(context, options, false, nullptr, &view);
        gtk_window_set_position(GTK_WINDOW(splash), GTK_WIN_POS_CENTER);
        webkit_web_view_load_uri(view, "bare://localhost/splashscreen.html");
        gtk_widget_show(splash);
        WebKitWebView* splash_view = view;
        GtkWidget* main = window_with_view(context, options, true,
                                           options.related ? splash_view : nullptr, &view);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load), main);
        webkit_web_view_load_uri(view, argv[2]);
    } else {
        GtkWidget* main = window_with_view(context, options, true, nullptr, &view);
        webkit_web_view_load_uri(view, argv[2]);
        gtk_widget_show(main);
    }
    gtk_main();
}
