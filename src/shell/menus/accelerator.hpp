#pragma once

#include <string>
#include <string_view>

namespace tarvex::shell {

// "CmdOrCtrl+Shift+Z" in GTK's own notation, "<Control><Shift>z"; empty if unreadable.
std::string gtk_accelerator(std::string_view text);

} // namespace tarvex::shell
