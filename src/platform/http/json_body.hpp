#pragma once

#include "platform/http/message.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvex::platform::http {

inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;

struct JsonBody {
    nlohmann::json value;
    // Members of the top-level object that appear more than once (the value keeps the last).
    std::vector<std::string> repeated_keys;
};

// The request body as JSON, or the standard refusal: 415 without a JSON content type,
// 413 over the limit, 400 for text that is not JSON.
Result<JsonBody, Response> json_body(const Request& req);

// Typed reading of an object body. The refusal is 422 in the standard words; type_name
// names the expected shape in the message.
Result<const nlohmann::json*, Response> json_member(const JsonBody& body, std::string_view key,
                                                    std::string_view type_name);
Response json_unprocessable(std::string detail);
Response json_type_error(std::string_view key, const nlohmann::json& value,
                         std::string_view expected);

bool is_json_content_type(std::string_view content_type);

} // namespace tarvex::platform::http
