#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tarvex::shell {
struct Shell;
}

namespace tarvex::test {

// Control requests on windows as GTK and GDK see them: "gtk_window" {label} and
// "gdk_monitors" read GTK's own figures, "pointer" {x, y} moves the pointer through the X
// server, "move" {label, x, y} and "gtk_set" {label, decorated, deletable, resizable,
// sensitive, title, above, fullscreen, iconify} change a window through GTK. Null for any other op.
// GTK thread only.
nlohmann::json window_op(shell::Shell& shell, const std::string& op, const nlohmann::json& request);

} // namespace tarvex::test
