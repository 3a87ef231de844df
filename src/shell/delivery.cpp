#include "shell/delivery.hpp"

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

namespace tarvex::shell {

namespace {

// One evaluation carries at most about this much text, so that a burst of output never
// becomes one long task in the page that holds back its timers and input.
constexpr std::size_t evaluation_text_limit = 1 << 20;

// The text goes as an argument, not as a literal inside the script, so the page never
// lexes megabytes of escaped source. The bridge's own world hands it on only if the key is
// its document's.
void deliver_text(Window& window, const std::string& document_key, const std::string& text) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "k", g_variant_new_string(document_key.c_str()));
    g_variant_builder_add(&args, "{sv}", "t", g_variant_new_string(text.c_str()));
    // WebKit only borrows the arguments: left floating, every delivered text stayed in memory.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    static const char body[] = "window.__desktop_deliver(k, t);";
    webkit_web_view_call_async_javascript_function(
        window.view, body, static_cast<gssize>(sizeof body - 1), arguments, bridge_world, nullptr,
        nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

} // namespace

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DeliveryBatch::add(const PageTarget& target, std::uint64_t callback,
                        const nlohmann::json& value) {
    add_json_text(target, callback, json_text(value));
}

void DeliveryBatch::add_json_text(const PageTarget& target, std::uint64_t callback,
                                  std::string_view value_json) {
    std::string item = "[" + std::to_string(callback) + ",";
    item += value_json;
    item += ']';
    for (auto& [t, items] : per_document_)
        if (t.window_id == target.window_id && t.document_key == target.document_key) {
            items.push_back(std::move(item));
            return;
        }
    per_document_.emplace_back(target, std::vector<std::string>{});
    per_document_.back().second.push_back(std::move(item));
}

void DeliveryBatch::send(Shell& shell) {
    for (auto& [target, items] : per_document_) {
        Window* window = find_window(shell, target.window_id);
        if (!window)
            continue;
        // Whole items in order, split into evaluations of bounded size.
        std::string text = "[";
        for (const auto& item : items) {
            if (text.size() > 1)
                text += ',';
            text += item;
            if (text.size() >= evaluation_text_limit) {
                text += ']';
                deliver_text(*window, target.document_key, text);
                text.assign(1, '[');
            }
        }
        if (text.size() > 1) {
            text += ']';
            deliver_text(*window, target.document_key, text);
        }
    }
    per_document_.clear();
}

} // namespace tarvex::shell
