// The web-process half of bench_bare_crossing: a module WebKit loads into each web process.
// The view hands it a socket (one end of a SOCK_SEQPACKET pair, as a file descriptor in a
// user message) at each committed document, and it gives the page's main world one native object:
//   __crossing.send(text)   writes text to the socket as one packet, at once
//   __crossing.onanswer     set by the page; called with each packet that comes back, from
//                           a source on this process's main loop
//   __crossing.ready        true once the socket is there
// Nothing here passes WebKit's page-to-application messaging, or the UI process's GTK thread.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

int channel = -1;
guint channel_source = 0;
// The main frame's context in the page's main world, replaced at each new document.
JSCContext* page_context = nullptr;

gboolean native_send(const char* text, gpointer) {
    if (channel < 0 || !text)
        return FALSE;
    // One packet per message; the page's texts here are a few bytes.
    return send(channel, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

gboolean on_answer(gint fd, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR))
        return G_SOURCE_REMOVE;
    char buffer[4097];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        buffer[n] = '\0';
        if (!page_context)
            continue;
        JSCValue* object = jsc_context_get_value(page_context, "__crossing");
        JSCValue* callback = jsc_value_object_get_property(object, "onanswer");
        if (jsc_value_is_function(callback)) {
            JSCValue* result =
                jsc_value_function_call(callback, G_TYPE_STRING, buffer, G_TYPE_NONE);
            g_object_unref(result);
        }
        g_object_unref(callback);
        g_object_unref(object);
    }
}

void install(JSCContext* context) {
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* send_function =
        jsc_value_new_function(context, "send", G_CALLBACK(native_send), nullptr, nullptr,
                               G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    jsc_value_object_set_property(object, "send", send_function);
    JSCValue* ready = jsc_value_new_boolean(context, channel >= 0);
    jsc_value_object_set_property(object, "ready", ready);
    jsc_context_set_value(context, "__crossing", object);
    g_object_unref(ready);
    g_object_unref(send_function);
    g_object_unref(object);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame))
        return;
    if (page_context)
        g_object_unref(page_context);
    page_context = webkit_frame_get_js_context_for_script_world(frame, world);
    install(page_context);
}

// The view hands over a socket at each committed document; the last one is the one in use.
gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), "crossing.socket") != 0)
        return FALSE;
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!fds || g_unix_fd_list_get_length(fds) != 1)
        return TRUE;
    if (channel >= 0) {
        g_source_remove(channel_source);
        close(channel);
    }
    channel = g_unix_fd_list_get(fds, 0, nullptr);
    channel_source = g_unix_fd_add(
        channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_answer, nullptr);
    if (page_context) {
        JSCValue* object = jsc_context_get_value(page_context, "__crossing");
        JSCValue* ready = jsc_value_new_boolean(page_context, TRUE);
        jsc_value_object_set_property(object, "ready", ready);
        g_object_unref(ready);
        g_object_unref(object);
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
