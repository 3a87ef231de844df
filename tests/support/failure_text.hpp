#pragma once

#include "platform/result.hpp"

#include <optional>
#include <string>

namespace tarvex::test {

// A failure's text, nullopt on success: compared whole in an assertion, a wrong outcome of
// either kind shows in the message instead of reading an error that is not there.
inline std::optional<std::string> failure_text(const platform::Status& status) {
    if (status)
        return std::nullopt;
    return status.error();
}

} // namespace tarvex::test
