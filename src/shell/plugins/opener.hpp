#pragma once

#include "shell/plugin.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {

// The stock "opener" group: open_url and reveal_item_in_dir through the desktop's default
// handler, within the capability's address limits, and the interception of link clicks
// that would open a new window, in every page. `replacement` names a program run with the
// address instead of the desktop's handler (the tests' recorder); empty in the program.
Plugin opener_plugin(std::string replacement = {});

// Whether an address is within the opener's limits: patterns "{scheme}:{rest}" in which
// "*" stands for any run of characters, the scheme compared as the address is read.
bool opener_allows(const std::vector<std::string>& patterns, std::string_view address);

} // namespace tarvex::shell
