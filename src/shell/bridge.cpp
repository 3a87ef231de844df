// The way in from a page: each document's script messages, size-checked, admitted by the
// capability check and dispatched to their commands, with the answer as the message's reply.

#include "shell/bridge.hpp"

#include "platform/log.hpp"
#include "shell/delivery.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

namespace tarvex::shell {

namespace {

// Deeper JSON is refused before parsing: a value that deep is no real argument, and
// taking it apart recursively could exhaust the stack.
constexpr int max_nesting = 256;

bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Holds the window's id instead of a pointer, so a message that comes after the window is gone
// fails the lookup rather than touching freed memory. The shell is borrowed and must outlive the
// signal connection.
struct WindowRef {
    Shell* shell;
    std::uint64_t window_id;
};

// Answers through WebKit on the GTK thread; the value travels as JSON text.
Reply make_reply(const std::string& command, JSCValue* message, WebKitScriptMessageReply* reply,
                 const AppHandle& app) {
    // The context is borrowed from the message and the reply from the signal, so both need a
    // reference of their own to last until a later answer.
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    struct Held {
        JSCContext* context;
        WebKitScriptMessageReply* reply;
        Held(JSCContext* c, WebKitScriptMessageReply* r) : context(c), reply(r) {}
        Held(const Held&) = delete;
        ~Held() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };
    // A std::function must be copyable; sharing one holder lets the callback be copied while the
    // references are released just once, with the last copy.
    auto held = std::make_shared<Held>(context, reply);
    return Reply(
        command,
        [held](bool ok, const std::string& text) {
            if (ok) {
                // The page gets a JavaScript string holding the JSON text, not the parsed value.
                JSCValue* value = jsc_value_new_string(held->context, text.c_str());
                webkit_script_message_reply_return_value(held->reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(held->reply, text.c_str());
            }
        },
        app);
}

// Turns a standard exception from a handler into a rejection, since it must not unwind through the
// C frames of GLib and WebKit that called in.
void dispatch(Shell& shell, Call& call) {
    try {
        if (is_stock_command(call.command)) {
            // A stock name that is not in the table is rejected below and is never offered to the
            // application's handler. That handler declines a command by returning false, which
            // leads to the same rejection.
            auto it = shell.commands.find(call.command);
            if (it != shell.commands.end()) {
                it->second(call);
                return;
            }
        } else if (shell.on_invoke && shell.on_invoke(call)) {
            return;
        }
        call.reply.reject("Command " + call.command + " not found");
    } catch (const std::exception& e) {
        call.reply.reject("Command " + call.command + " failed: " + e.what());
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Window* window = find_window(*ref->shell, ref->window_id);
    if (!window || !jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "Invalid call");
        return TRUE;
    }
    // The relay's text: "KEY" alone when it waits for this document's deliveries, else
    // "KEY\nADDRESS\nCALL" (neither the key nor a document's address holds a line feed).
    std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(message), g_free);
    const std::string_view message_text(raw.get());
    const auto key_end = message_text.find('\n');
    const std::string key(message_text.substr(0, key_end));
    if (key_end == std::string_view::npos) {
        if (key.empty())
            webkit_script_message_reply_return_error_message(reply, "Invalid call");
        else
            ref->shell->app.receives().hold(*ref->shell, {window->id, key},
                                            jsc_value_get_context(message), reply);
        return TRUE;
    }
    const auto url_end = message_text.find('\n', key_end + 1);
    const std::string document_url(url_end == std::string_view::npos
                                       ? std::string_view()
                                       : message_text.substr(key_end + 1, url_end - key_end - 1));
    const std::string_view text =
        url_end == std::string_view::npos ? std::string_view() : message_text.substr(url_end + 1);
    if (text.size() > call_limit) {
        webkit_script_message_reply_return_error_message(reply, "Call too large");
        return TRUE;
    }
    nlohmann::json parsed = nesting_within(text, max_nesting)
                                ? nlohmann::json::parse(text, nullptr, false)
                                : nlohmann::json();
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(
            reply, "Invalid call: expected a command name and an arguments object");
        return TRUE;
    }
    Call call;
    call.command = parsed["cmd"].get<std::string>();
    call.reply = make_reply(call.command, message, reply, ref->shell->app);
    call.window_label = window->label;
    call.page_url = document_url;
    call.page = {window->id, key};
    call.app = ref->shell->app;

    // Checked before anything else, against two addresses: the sending document's own, read
    // by the relay at the moment of the call (a foreign page that calls while the view is
    // already on its way to an admitted address is still refused), and the one the view
    // shows now (nothing runs for a document the view has already left).
    const char* shown = webkit_web_view_get_uri(window->view);
    const auto& grants = ref->shell->capabilities;
    if (!shown || key.empty() || !admits(grants, call.command, call.window_label, document_url) ||
        !admits(grants, call.command, call.window_label, shown)) {
        call.reply.reject("Command " + call.command + " not allowed by ACL");
        return TRUE;
    }
    if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
        if (!args->is_object()) {
            call.reply.reject("Invalid arguments for command " + call.command +
                              ": expected an object");
            return TRUE;
        }
        call.args = std::move(*args);
    }
    dispatch(*ref->shell, call);
    return TRUE;
}

} // namespace

void install_bridge(Shell& shell, Window& window, WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler,
                                                                           bridge_world);
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
    // The signal's detail limits the connection to this handler's name. The connection owns the
    // WindowRef and deletes it when the closure goes away.
    g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_message), new WindowRef{&shell, window.id},
        [](gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); },
        static_cast<GConnectFlags>(0));

    // Fetched before the next declaration, whose local variable hides the function of the same
    // name.
    std::string relay = relay_script();
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay_script);
    webkit_user_script_unref(relay_script);

    // Without a world name the script runs among the page's own scripts. The null lists mean no
    // address filter, so every top-frame document gets the API, and on_message decides what it may
    // call.
    WebKitUserScript* api =
        webkit_user_script_new(shell.page_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, api);
    webkit_user_script_unref(api);
}

} // namespace tarvex::shell
