#pragma once

#include <cstdint>
#include <string>

namespace tarvex::shell {

struct Shell;
struct Window;

// An item a menu can name for the platform's own behaviour, and what choosing it does.
struct PredefinedItem {
    const char* name; // as a page names it: "Copy"
    const char* text; // its text unless the page gives one
    // The default text with its mnemonic, "_Copy", for the editing items; else empty.
    const char* mnemonic;
    const char* accelerator; // its key unless the page gives one
    // Acts on the window the menu was used in; null when there is none (only Quit acts then).
    void (*act)(Shell& shell, Window* window);
};

// The item of that name, or null.
const PredefinedItem* find_predefined(const std::string& name);
// Their names, "Separator, Copy, ...", for an error text.
std::string predefined_names();
// The window a menu item acts on: the one whose menu it is, else the active one, else any.
Window* acting_window(Shell& shell, std::uint64_t window_id);

} // namespace tarvex::shell
