#include "shell/delivery.hpp"

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

namespace tarvex::shell {

void DeliveryBatch::add(const PageTarget& target, std::uint64_t callback, nlohmann::json value) {
    for (auto& [t, items] : per_document_)
        if (t.window_id == target.window_id && t.document_key == target.document_key) {
            items.push_back(nlohmann::json::array({callback, std::move(value)}));
            return;
        }
    per_document_.emplace_back(
        target, nlohmann::json::array({nlohmann::json::array({callback, std::move(value)})}));
}

void DeliveryBatch::send(Shell& shell) {
    for (auto& [target, items] : per_document_) {
        Window* window = find_window(shell, target.window_id);
        if (!window)
            continue;
        const auto replace = nlohmann::json::error_handler_t::replace;
        // The bridge's own world hands the text on only if the key is its document's.
        std::string script = "window.__desktop_deliver(" +
                             nlohmann::json(target.document_key).dump(-1, ' ', false, replace) +
                             "," + nlohmann::json(items.dump(-1, ' ', false, replace)).dump() +
                             ");";
        webkit_web_view_evaluate_javascript(window->view, script.data(),
                                            static_cast<gssize>(script.size()), bridge_world,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    per_document_.clear();
}

} // namespace tarvex::shell
