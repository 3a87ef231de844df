#pragma once

#include "platform/result.hpp"
#include "shell/url_pattern.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {

// One grant: which windows, showing which pages, may call which stock commands.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // window labels; "*" stands for any run of characters
    bool local = false;                // the application's own local pages
    std::vector<std::string> remote;   // origins or address patterns of remote pages
    std::vector<std::string> commands; // stock identifiers, "plugin:{facility}|{command}"
    // Address limits, keyed by a command identifier or a facility name; the facility
    // applies them (the shell only carries them).
    std::map<std::string, std::vector<std::string>> scopes;
};

struct ResolvedCapability {
    Capability grant;
    std::vector<UrlPattern> remote;
    std::set<std::string, std::less<>> commands;
};

platform::Result<std::vector<ResolvedCapability>> resolve(const std::vector<Capability>& grants);

// "plugin:{facility}|{command}": a stock command; anything else is one of the program's own.
bool is_stock_command(std::string_view command);

// Whether a call may run: some grant covers the window and the page, and, for a stock
// command, names it. The program's own commands need only the window and the page.
bool admits(const std::vector<ResolvedCapability>& grants, std::string_view command,
            std::string_view window_label, std::string_view page_url);

// The address limits that the grants admitting this caller give for a key.
std::vector<std::string> scope_of(const std::vector<ResolvedCapability>& grants,
                                  std::string_view key, std::string_view window_label,
                                  std::string_view page_url);

} // namespace tarvex::shell
