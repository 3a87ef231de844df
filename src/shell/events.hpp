#pragma once
// Page events: the listener table every window's documents fill, and the core "event" group
// that fills it. Part of the page API object itself, so it lives in the core.

#include "shell/plugin.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {

struct Shell;
class DeliveryBatch;

struct EventListener {
    PageTarget page;
    std::string event;
    std::uint64_t handler = 0; // the page's callback id
};

struct EventListeners {
    std::vector<EventListener> list;
};

// The core "event" group: listen, unlisten, emit, emit_to.
Plugin event_plugin();

// Letters, digits, "-", "/", ":" and "_", not empty ("install://progress").
bool valid_event_name(std::string_view name);

// Adds {event, id, payload} for every listener of the event, in every window or in the
// one labelled target.
void collect_event(Shell& shell, DeliveryBatch& batch, const std::string* target,
                   const std::string& event, const nlohmann::json& payload);

// A window's document went (navigation, window closed): its listeners go with it.
// GTK thread only, as the whole table.
void forget_listeners(Shell& shell, std::uint64_t window_id);

} // namespace tarvex::shell
