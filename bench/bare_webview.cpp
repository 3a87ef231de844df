// The start-up baselines: a bare WebKitGTK program that does what the application's
// windows need and nothing else.
//   bench_bare_webview one URL   one visible web view on URL
//   bench_bare_webview two URL   a visible splash view on a local page (a custom scheme
//                                serving a small page from memory), then a hidden main view
//                                on URL, shown when its load finishes
// With --sandbox the web processes run sandboxed, as the application's do. It runs until it
// is ended (SIGTERM) or 60 seconds pass.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const char splash_page[] = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>Tarvex</title><style>html,body{margin:0;height:100%;background:#fff}
body{display:flex;align-items:center;justify-content:center}
.s{width:20px;height:20px;border:2px solid rgba(0,0,0,.1);border-top-color:rgba(0,0,0,.5);
border-radius:50%;animation:t .75s linear infinite}@keyframes t{to{transform:rotate(1turn)}}
</style></head><body><div class="s"></div></body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(splash_page, sizeof splash_page - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof splash_page - 1, "text/html");
    g_object_unref(stream);
}

GtkWidget* window_with_view(WebKitWebContext* context, WebKitWebView** view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarvex");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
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
    bool two = argc >= 3 && std::strcmp(argv[1], "two") == 0;
    bool sandbox = argc >= 4 && std::strcmp(argv[3], "--sandbox") == 0;
    if (argc < 3 || (!two && std::strcmp(argv[1], "one") != 0)) {
        std::fprintf(stderr, "usage: %s one|two URL [--sandbox]\n", argv[0]);
        return 2;
    }
    alarm(60);
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(context, sandbox);
    WebKitWebView* view = nullptr;
    if (two) {
        webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
        GtkWidget* splash = window_with_view(context, &view);
        gtk_window_set_position(GTK_WINDOW(splash), GTK_WIN_POS_CENTER);
        webkit_web_view_load_uri(view, "bare://localhost/splashscreen.html");
        gtk_widget_show(splash);
        GtkWidget* main = window_with_view(context, &view);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load), main);
        webkit_web_view_load_uri(view, argv[2]);
    } else {
        GtkWidget* main = window_with_view(context, &view);
        webkit_web_view_load_uri(view, argv[2]);
        gtk_widget_show(main);
    }
    gtk_main();
}
