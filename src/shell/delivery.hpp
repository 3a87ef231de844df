#pragma once

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::shell {

struct Shell;

// Values for page callbacks gathered during one main-loop turn: sent per document in
// evaluations of bounded size, each value whole and in order.
class DeliveryBatch {
  public:
    void add(const PageTarget& target, std::uint64_t callback, const nlohmann::json& value);
    // `value_json` is the value already written as JSON text (valid UTF-8, as JSON is).
    void add_json_text(const PageTarget& target, std::uint64_t callback,
                       std::string_view value_json);
    void send(Shell& shell);

  private:
    // Per document, its evaluations' texts, the last one still open: "[" and the
    // "[callback,value]" items so far, joined by commas.
    std::vector<std::pair<PageTarget, std::vector<std::string>>> per_document_;
};

// A value as the JSON text the page parses (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& value);

} // namespace tarvex::shell
