#pragma once

#include "shell/call.hpp"
#include "shell/menus/model.hpp"
#include "shell/resources.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvex::shell {

struct Shell;

// A status-area icon the page made, shown through the freedesktop StatusNotifierItem
// protocol by whatever host the desktop runs, its menu served with dbusmenu.
struct Tray : Resource {
    static constexpr const char* kind_name = "a tray icon";
    Shell* shell = nullptr;
    std::string id;
    std::string title;
    std::string tooltip;
    std::shared_ptr<Image> icon;
    MenuNodePtr menu;
    bool visible = true;
    bool menu_on_left_click = true;
    std::optional<PageChannel> channel; // clicks and scrolls go there
    // Told when the page closes its handle: the icon goes, as remove_by_id does.
    std::function<void(Tray&)> on_closed;

    struct Bus; // its side on the session bus
    std::unique_ptr<Bus> bus;

    Tray();
    ~Tray() override;
    const char* kind() const override { return kind_name; }
    void closed() override;
};

// On the session bus as a StatusNotifierItem with its menu; it registers with the
// StatusNotifierWatcher whenever one is there. The bus is reached without waiting on the
// GTK thread; until then, and for good without a session bus, the tray keeps its state and
// shows nowhere. `serial` makes its bus name unique in the process. GTK thread, as below.
void publish(Tray& tray, unsigned serial);
void withdraw(Tray& tray);

enum class TrayChange { Title, Tooltip, Icon, Status, Menu };
// Tells the host what changed.
void announce(Tray& tray, TrayChange change);

} // namespace tarvex::shell
