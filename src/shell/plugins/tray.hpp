#pragma once

#include "shell/plugin.hpp"
#include "shell/plugins/image.hpp"
#include "shell/plugins/menu_items.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tarvex::shell {

// A status-area icon the page made, shown through the freedesktop StatusNotifierItem
// protocol by whatever host the desktop runs.
struct Tray : Resource {
    static constexpr const char* kind_name = "a tray icon";
    Shell* shell = nullptr;
    std::string id;
    std::string title;
    std::string tooltip;
    std::shared_ptr<Image> icon;
    std::shared_ptr<MenuNode> menu;
    bool visible = true;
    bool menu_on_left_click = true;
    std::optional<PageChannel> channel; // clicks and scrolls go there

    struct Bus; // its side on the session bus
    std::unique_ptr<Bus> bus;

    Tray();
    ~Tray() override;
    const char* kind() const override { return kind_name; }
    // Closing the page's handle removes the icon, as remove_by_id does.
    void closed() override;
};

// On the session bus as a StatusNotifierItem with its menu (com.canonical.dbusmenu); it
// registers with the StatusNotifierWatcher whenever one is there. Without a session bus
// the tray keeps its state and shows nowhere.
void publish(Tray& tray);
void withdraw(Tray& tray);

enum class TrayChange { Title, Tooltip, Icon, Status, Menu, MenuItems };
// Tells the host what changed.
void announce(Tray& tray, TrayChange change);

// The stock "tray" group.
Plugin tray_plugin();

} // namespace tarvex::shell
