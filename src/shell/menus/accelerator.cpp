// Menu accelerators as pages and the application write them, read into GTK's notation.
#include "shell/menus/accelerator.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <vector>

namespace tarvex::shell {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string gtk_accelerator(std::string_view text) {
    std::vector<std::string> tokens;
    for (std::size_t start = 0;;) {
        auto plus = text.find('+', start);
        tokens.emplace_back(text.substr(start, plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // "Ctrl++": the key is the plus sign.
    if (tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
        tokens.pop_back();
        tokens.back() = "plus";
    }
    std::string key = tokens.back(), modifiers;
    tokens.pop_back();
    for (const auto& token : tokens) {
        std::string m = lower(token);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
            m == "cmd" || m == "command")
            modifiers += "<Control>";
        else if (m == "shift")
            modifiers += "<Shift>";
        else if (m == "alt" || m == "option")
            modifiers += "<Alt>";
        else if (m == "super" || m == "meta")
            modifiers += "<Super>";
        else
            return {};
    }
    if (key.size() == 1) {
        key = lower(key);
    } else {
        static const std::pair<const char*, const char*> names[] = {
            {"enter", "Return"},       {"backspace", "BackSpace"},
            {"esc", "Escape"},         {"pageup", "Page_Up"},
            {"pagedown", "Page_Down"}, {"space", "space"},
            {"plus", "plus"},          {"up", "Up"},
            {"down", "Down"},          {"left", "Left"},
            {"right", "Right"}};
        for (const auto& [name, gtk] : names)
            if (lower(key) == name)
                key = gtk;
    }
    std::string result = modifiers + key;
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(result.c_str(), &keyval, &mods);
    return keyval ? result : std::string();
}

} // namespace tarvex::shell
