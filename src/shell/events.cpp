// The listener table of page events and the "event" group that fills it.
#include "shell/events.hpp"

#include "platform/runtime.hpp"
#include "shell/delivery.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

namespace tarvex::shell {

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

namespace {

platform::Result<std::string> event_arg(const Call& call) {
    auto name = string_arg(call, "event");
    if (name && !valid_event_name(*name))
        return platform::Result<std::string>::failure(
            "Invalid event name \"" + *name +
            "\": use letters, digits and the characters - / : _ only");
    return name;
}

nlohmann::json payload_arg(const Call& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? nlohmann::json() : *it;
}

void listen(Call& call) {
    auto event = event_arg(call);
    auto handler = id_arg(call, "handler");
    if (!event || !handler) {
        call.reply.reject(!event ? event.error() : handler.error());
        return;
    }
    Shell* shell = call.app.shell();
    platform::require_gtk_thread("event listen");
    shell->listeners.list.push_back({call.page, *event, *handler});
    call.reply.resolve(*handler);
}

void unlisten(Call& call) {
    auto event = event_arg(call);
    auto handler = id_arg(call, "eventId");
    if (!event || !handler) {
        call.reply.reject(!event ? event.error() : handler.error());
        return;
    }
    platform::require_gtk_thread("event unlisten");
    auto& list = call.app.shell()->listeners.list;
    std::erase_if(list, [&](const EventListener& l) {
        return l.page.window_id == call.page.window_id &&
               l.page.document_key == call.page.document_key && l.handler == *handler &&
               l.event == *event;
    });
    call.reply.resolve(nullptr);
}

void emit(Call& call) {
    auto event = event_arg(call);
    if (!event) {
        call.reply.reject(event.error());
        return;
    }
    call.app.emit(*event, payload_arg(call));
    call.reply.resolve(nullptr);
}

void emit_to(Call& call) {
    auto target = string_arg(call, "target");
    auto event = event_arg(call);
    if (!target || !event) {
        call.reply.reject(!target ? target.error() : event.error());
        return;
    }
    call.app.emit_to(*target, *event, payload_arg(call));
    call.reply.resolve(nullptr);
}

} // namespace

Plugin event_plugin() {
    Plugin plugin;
    plugin.name = "event";
    plugin.commands = {
        {"listen", listen}, {"unlisten", unlisten}, {"emit", emit}, {"emit_to", emit_to}};
    return plugin;
}

void collect_event(Shell& shell, DeliveryBatch& batch, const std::string* target,
                   const std::string& event, const nlohmann::json& payload) {
    platform::require_gtk_thread("collect_event");
    std::uint64_t target_id = 0;
    if (target) {
        Window* window = find_window(shell, *target);
        if (!window)
            return;
        target_id = window->id;
    }
    for (const auto& listener : shell.listeners.list) {
        if (listener.event != event || (target && listener.page.window_id != target_id))
            continue;
        batch.add(listener.page, listener.handler,
                  {{"event", event}, {"id", listener.handler}, {"payload", payload}});
    }
}

void forget_listeners(Shell& shell, std::uint64_t window_id) {
    platform::require_gtk_thread("forget_listeners");
    std::erase_if(shell.listeners.list,
                  [&](const EventListener& l) { return l.page.window_id == window_id; });
}

} // namespace tarvex::shell
