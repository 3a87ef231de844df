#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tarvex::test {

// A page script that calls a command through the page API and returns {value} or {error}.
inline std::string page_call(const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object()) {
    return "try { return {value: await window.__DESKTOP__.invoke(" +
           nlohmann::json(command).dump() + ", " + args.dump() +
           ")}; } catch (e) { return {error: String(e && e.message)}; }";
}

inline nlohmann::json refused(const std::string& command) {
    return {{"error", "Command " + command + " not allowed by ACL"}};
}

inline nlohmann::json not_found(const std::string& command) {
    return {{"error", "Command " + command + " not found"}};
}

} // namespace tarvex::test
