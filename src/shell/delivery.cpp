// What goes into a page: batches of events, callback values and answers, as the answer to the
// message the page waits with, or by evaluation, at a pace that never holds a lone message.

#include "shell/delivery.hpp"

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

namespace tarvex::shell {

namespace {

// One evaluation carries at most about this much text, so that a burst of output never
// becomes one long task in the page that holds back its timers and input.
constexpr std::size_t evaluation_text_limit = 1 << 20;
// Only texts up to this size go as the answer to the page's waiting message: it is for the
// lone message that waits on the crossing. Each answer's text stays in the shared script
// context of this process until its collector runs, so a stream's would keep megabytes.
constexpr std::size_t answer_text_limit = 16 * 1024;

// The text goes as an argument, not as a literal inside the script, so the page never
// lexes megabytes of escaped source. The bridge's own world hands it on only if the key is
// its document's. The variant takes the text itself, without a copy or a UTF-8 pass: it is
// JSON text, valid UTF-8 without a NUL by construction.
void deliver_text(Window& window, const std::string& document_key, std::string text) {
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
    auto it = std::find_if(per_document_.begin(), per_document_.end(), [&](const auto& d) {
        return d.first.window_id == target.window_id && d.first.document_key == target.document_key;
    });
    if (it == per_document_.end()) {
        per_document_.emplace_back(target, std::vector<std::string>{});
        it = per_document_.end() - 1;
    }
    auto& texts = it->second;
    // Each item goes straight into its evaluation's text: "[[callback,value],...]".
    if (texts.empty() || texts.back().size() >= evaluation_text_limit)
        texts.emplace_back("[");
    std::string& text = texts.back();
    if (text.size() > 1)
        text += ',';
    text += '[';
    text += std::to_string(callback);
    text += ',';
    text += value_json;
    text += ']';
}

void DeliveryPace::flushed(Clock::time_point now, std::size_t jobs, std::size_t bytes) {
    last_flush_ = now;
    if (now - window_start_ >= window) {
        last_window_busy_ = busy();
        // A window that ended long ago says nothing of now.
        if (now - window_start_ >= 2 * window)
            last_window_busy_ = false;
        window_start_ = now;
        window_bytes_ = window_jobs_ = 0;
    }
    window_bytes_ += bytes;
    window_jobs_ += jobs;
}

bool DeliveryPace::gather(Clock::time_point now) const {
    return now - last_flush_ < window && (busy() || last_window_busy_);
}

void DeliveryBatch::send(Shell& shell) {
    for (auto& [target, texts] : per_document_) {
        Window* window = find_window(shell, target.window_id);
        if (!window)
            continue;
        for (auto& text : texts) {
            text += ']';
            if (text.size() > answer_text_limit || !receives_ || !receives_->answer(target, text))
                deliver_text(*window, target.document_key, std::move(text));
        }
    }
    per_document_.clear();
}

WaitingReceives::~WaitingReceives() {
    clear();
}

void WaitingReceives::clear() {
    for (auto& waiting : waiting_)
        release(waiting);
    waiting_.clear();
}

void WaitingReceives::release(Waiting& waiting) {
    webkit_script_message_reply_unref(waiting.reply);
    g_object_unref(waiting.context);
}

void WaitingReceives::hold(Shell& shell, const PageTarget& target, JSCContext* context,
                           WebKitScriptMessageReply* reply) {
    // Those of a window that has gone, or whose document has, are of no more use.
    std::erase_if(waiting_, [&](Waiting& w) {
        bool gone =
            w.target.window_id == target.window_id || !find_window(shell, w.target.window_id);
        if (gone)
            release(w);
        return gone;
    });
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    waiting_.push_back({target, context, reply});
}

bool WaitingReceives::answer(const PageTarget& target, const std::string& text) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
        return w.target.window_id == target.window_id &&
               w.target.document_key == target.document_key;
    });
    if (it == waiting_.end())
        return false;
    Waiting waiting = *it;
    waiting_.erase(it);
    JSCValue* value = jsc_value_new_string(waiting.context, text.c_str());
    webkit_script_message_reply_return_value(waiting.reply, value);
    g_object_unref(value);
    release(waiting);
    return true;
}

} // namespace tarvex::shell
