#include "shell/delivery.hpp"

#include "platform/base64.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

namespace tarvex::shell {

namespace {

// One evaluation carries at most about this much text, so that a burst of output never
// becomes one long task in the page that holds back its timers and input.
constexpr std::size_t evaluation_text_limit = 1 << 20;
// Evaluations a page may have unanswered at once: one it runs, one waiting.
constexpr unsigned unanswered_limit = 2;
// A page that answers nothing for this long gets the next one anyway, so nothing waits for
// an answer that a lost page never gives.
constexpr auto answer_patience = std::chrono::milliseconds(500);

// The text goes as an argument, not as a literal inside the script, so the page never
// lexes megabytes of escaped source. The bridge's own world hands it on only if the key is
// its document's.
void deliver_text(Window& window, const std::string& document_key, std::string text,
                  std::function<void()> answered) {
    // Handed to GLib as it is: the text is ASCII Base64 and JSON written with invalid UTF-8
    // replaced, so it is already a valid string, and copying and validating a megabyte per
    // evaluation was a large part of the main thread's work under a stream.
    auto* owned = new std::string(std::move(text));
    GVariant* t = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "k", g_variant_new_string(document_key.c_str()));
    g_variant_builder_add(&args, "{sv}", "t", t);
    // WebKit only borrows the arguments: left floating, every delivered text stayed in memory.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    static const char body[] = "window.__desktop_deliver(k, t);";
    auto done = [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        g_clear_error(&error);
        auto* answered = static_cast<std::function<void()>*>(data);
        (*answered)();
        delete answered;
    };
    webkit_web_view_call_async_javascript_function(
        window.view, body, static_cast<gssize>(sizeof body - 1), arguments, bridge_world, nullptr,
        nullptr, done, new std::function<void()>(std::move(answered)));
    g_variant_unref(arguments);
}

std::string text_of(DeliveryBatch::Evaluation& e) {
    std::string text = std::move(e.bytes);
    text.reserve(text.size() + e.items.size() + 3);
    text += "\n[";
    text += e.items;
    text += ']';
    e = {};
    return text;
}

} // namespace

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DeliveryBatch::Document& DeliveryBatch::document(const PageTarget& target) {
    for (auto& doc : documents_)
        if (doc.target.window_id == target.window_id &&
            doc.target.document_key == target.document_key)
            return doc;
    documents_.push_back({target, {}, {}});
    return documents_.back();
}

// Whole items in order, split into evaluations of bounded size.
void DeliveryBatch::added(Document& doc) {
    if (doc.open.size() >= evaluation_text_limit)
        doc.ready.push_back(text_of(doc.open));
}

void DeliveryBatch::add(const PageTarget& target, std::uint64_t callback,
                        const nlohmann::json& value) {
    add_json_text(target, callback, json_text(value));
}

void DeliveryBatch::add_json_text(const PageTarget& target, std::uint64_t callback,
                                  std::string_view value_json) {
    Document& doc = document(target);
    std::string& items = doc.open.items;
    if (!items.empty())
        items += ',';
    items += '[';
    items += std::to_string(callback);
    items += ',';
    items += value_json;
    items += ']';
    added(doc);
}

void DeliveryBatch::add_bytes(const PageTarget& target, std::uint64_t callback,
                              std::string_view value_json, std::string_view bytes) {
    Document& doc = document(target);
    const std::size_t before = doc.open.bytes.size();
    platform::append_base64(doc.open.bytes, bytes);
    std::string& items = doc.open.items;
    if (!items.empty())
        items += ',';
    items += '[';
    items += std::to_string(callback);
    items += ',';
    items += value_json;
    items += ',';
    items += std::to_string(doc.open.bytes.size() - before);
    items += ']';
    added(doc);
}

DeliveryBatch::DeliveryBatch(std::function<void()> on_answer)
    : flights_(std::make_shared<Flights>()) {
    flights_->on_answer = std::move(on_answer);
}

std::size_t DeliveryBatch::room(std::uint64_t window_id) const {
    auto it = flights_->windows.find(window_id);
    if (it == flights_->windows.end() || it->second.unanswered < unanswered_limit)
        return unanswered_limit - (it == flights_->windows.end() ? 0 : it->second.unanswered);
    return std::chrono::steady_clock::now() - it->second.since >= answer_patience ? 1 : 0;
}

bool DeliveryBatch::send(Shell& shell) {
    std::vector<Document> kept;
    for (auto& doc : documents_) {
        Window* window = find_window(shell, doc.target.window_id);
        if (!window)
            continue;
        const std::uint64_t id = doc.target.window_id;
        const std::size_t n = room(id);
        // The open evaluation goes only with room to spare; otherwise it keeps growing.
        if (doc.ready.size() < n && !doc.open.empty())
            doc.ready.push_back(text_of(doc.open));
        const std::size_t sending = std::min(n, doc.ready.size());
        for (std::size_t i = 0; i < sending; ++i) {
            Flight& flight = flights_->windows[id];
            // From the first, and again from each one sent past the patience.
            if (flight.unanswered++ == 0 || flight.unanswered > unanswered_limit)
                flight.since = std::chrono::steady_clock::now();
            std::weak_ptr<Flights> weak = flights_;
            deliver_text(*window, doc.target.document_key, std::move(doc.ready[i]), [weak, id] {
                auto flights = weak.lock();
                if (!flights)
                    return;
                auto it = flights->windows.find(id);
                if (it != flights->windows.end()) {
                    it->second.since = std::chrono::steady_clock::now();
                    if (--it->second.unanswered == 0)
                        flights->windows.erase(it);
                }
                if (flights->on_answer)
                    flights->on_answer();
            });
        }
        doc.ready.erase(doc.ready.begin(), doc.ready.begin() + static_cast<long>(sending));
        if (!doc.ready.empty() || !doc.open.empty())
            kept.push_back(std::move(doc));
    }
    documents_ = std::move(kept);
    return !documents_.empty();
}

} // namespace tarvex::shell
