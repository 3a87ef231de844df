#pragma once

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::shell {

struct Shell;

// Values for page callbacks gathered between sends: sent per document in evaluations of
// bounded size, each value whole and in order. A document whose window may not take more
// now keeps its values for a later send, where later values join them.
class DeliveryBatch {
  public:
    // `on_answer` runs on the GTK thread each time a page has run one of the evaluations
    // (or it failed), so that a later send can go on with what was kept.
    explicit DeliveryBatch(std::function<void()> on_answer = {});

    void add(const PageTarget& target, std::uint64_t callback, const nlohmann::json& value);
    // `value_json` is the value already written as JSON text.
    void add_json_text(const PageTarget& target, std::uint64_t callback,
                       std::string_view value_json);
    // `value_json` is a JSON object; the page's callback gets it with `data` set to these
    // bytes as a Uint8Array.
    void add_bytes(const PageTarget& target, std::uint64_t callback, std::string_view value_json,
                   std::string_view bytes);
    // Sends what each page may take now; true when something was kept for a later send.
    bool send(Shell& shell);
    bool pending() const { return !documents_.empty(); }

    // What one evaluation carries: the Base64 of every item's bytes, in item order, then a
    // line feed (the text's first), then the items as a JSON array of [callback, value] and, for an
    // item with bytes, [callback, value, Base64 length]. The page parses only the short array; the
    // bytes are decoded natively from their span of the text, never parsed as JSON.
    struct Evaluation {
        std::string bytes;
        std::string items;
        bool empty() const { return items.empty(); }
        std::size_t size() const { return bytes.size() + items.size(); }
    };

  private:
    struct Document {
        PageTarget target;
        Evaluation open;
        std::vector<std::string> ready; // whole evaluation texts, in order
    };
    // Evaluations a window's page has not run yet. A page that falls behind a stream gets
    // fewer, larger evaluations rather than a queue of them, so its timers and input never
    // wait behind more than a few.
    struct Flight {
        unsigned unanswered = 0;
        std::chrono::steady_clock::time_point since; // of the last answer, or the first send
    };
    struct Flights {
        std::map<std::uint64_t, Flight> windows;
        std::function<void()> on_answer;
    };
    Document& document(const PageTarget& target);
    void added(Document& doc);
    std::size_t room(std::uint64_t window_id) const;
    std::vector<Document> documents_;
    std::shared_ptr<Flights> flights_;
};

// A value as the JSON text the page parses (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& value);

} // namespace tarvex::shell
