#pragma once

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace tarvex::shell {

struct Shell;

// Values for page callbacks gathered during one main-loop turn: sent as one script
// evaluation per document, each value whole and in order.
class DeliveryBatch {
  public:
    void add(const PageTarget& target, std::uint64_t callback, nlohmann::json value);
    void send(Shell& shell);

  private:
    std::vector<std::pair<PageTarget, nlohmann::json>> per_document_;
};

} // namespace tarvex::shell
