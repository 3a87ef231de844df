// The menu model without widgets: descriptions read into nodes, the refusals a page sees for
// bad ones, the limits that keep the trees trees, and the watchers told of changes.
#include "shell/menus/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::shell {
namespace {

using nlohmann::json;
using T = MenuNode::Type;

MenuNodePtr node(T type, std::string id) {
    auto made = std::make_shared<MenuNode>();
    made->type = type;
    made->id = std::move(id);
    return made;
}

// Lookups that know no resources but say so as the plugin's would.
MenuLookups no_resources() {
    return {
        [](const json&) { return platform::Result<std::shared_ptr<Image>>::failure("no image"); },
        [](const json&) { return platform::Result<PageChannel>::failure("no handler"); },
        [](const json& v) {
            return platform::Result<MenuNodePtr>::failure("no item " + v.dump());
        }};
}

platform::Result<MenuNodePtr> read(const json& description, bool top_level = true) {
    std::vector<MenuNodePtr> made;
    return read_description(description, top_level, no_resources(), made);
}

TEST(MenuModel, BadDescriptionsAreRefusedWithThePagesText) {
    struct Case {
        json description;
        bool top_level;
        std::string error;
    };
    json deep = {{"text", "leaf"}};
    for (int i = 0; i < menu_depth_limit + 1; ++i)
        deep = {{"kind", "Submenu"}, {"items", {deep}}};
    const Case cases[] = {
        {5, true, "Invalid menu item: expected an object or a resource id"},
        {{{"kind", "Bogus"}},
         true,
         "Unknown menu item kind \"Bogus\": expected Menu, Submenu, MenuItem, Check, Icon or "
         "Predefined"},
        {{{"kind", 3}}, true, "Invalid menu item option kind: expected a string"},
        {{{"kind", "Menu"}}, false, "A menu cannot be an item of another menu: use a Submenu"},
        {{{"text", 5}}, true, "Invalid menu item option text: expected a string"},
        {{{"id", json::array()}}, true, "Invalid menu item option id: expected a string"},
        {{{"enabled", "yes"}}, true, "Invalid menu item option enabled: expected true or false"},
        {{{"checked", 1}}, true, "Invalid menu item option checked: expected true or false"},
        {{{"text", "x"}, {"accelerator", "Ctrl+Nope"}},
         true,
         "Unreadable accelerator \"Ctrl+Nope\""},
        {{{"accelerator", "Hyper+Q"}}, true, "Unreadable accelerator \"Hyper+Q\""},
        {{{"item", "Teleport"}},
         true,
         "Unknown predefined menu item \"Teleport\": expected one of Separator, Copy, Cut, "
         "Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide, CloseWindow, "
         "Quit, About"},
        {{{"kind", "MenuItem"}, {"icon", 7}}, true, "Only an Icon item has an icon"},
        {{{"kind", "Icon"}, {"icon", 7}}, true, "no image"},
        {{{"text", "x"}, {"handler", 9}}, true, "no handler"},
        {{{"kind", "MenuItem"}, {"items", json::array()}},
         true,
         "Only a Menu or a Submenu has items"},
        {{{"kind", "Menu"}, {"items", 4}},
         true,
         "Invalid menu item option items: expected an array"},
        {{{"items", {{{"text", "ok"}}, 12}}}, true, "no item 12"},
        {{{"items", {{{"kind", "Menu"}}}}},
         true,
         "A menu cannot be an item of another menu: use a Submenu"},
        {{{"items", {{{"text", "ok"}}, {{"kind", "Bogus"}}}}},
         true,
         "Unknown menu item kind \"Bogus\": expected Menu, Submenu, MenuItem, Check, Icon or "
         "Predefined"},
        {{{"items", json(std::vector<json>(menu_item_limit + 1, {{"text", "x"}}))}},
         true,
         "Too many items: a menu holds at most 1000"},
        {{{"kind", "Menu"}, {"items", {deep}}}, true, "Menus nested too deep: at most 16 levels"},
    };
    for (const auto& c : cases) {
        auto got = read(c.description, c.top_level);
        ASSERT_FALSE(got) << c.description.dump();
        EXPECT_EQ(got.error(), c.error) << c.description.dump();
    }
}

TEST(MenuModel, ADescriptionBecomesATreeWithItsKindsAndDefaults) {
    std::vector<MenuNodePtr> made;
    auto existing = node(T::Item, "old");
    MenuLookups lookups = no_resources();
    lookups.existing = [&](const json& v) {
        return v == 42 ? platform::Result<MenuNodePtr>(existing)
                       : platform::Result<MenuNodePtr>::failure("no item");
    };
    auto menu = read_description(
        {{"items",
          {{{"id", "file"}, {"text", "File"}, {"items", {{{"id", "quit"}, {"item", "Quit"}}}}},
           {{"id", "mute"}, {"text", "Mute"}, {"checked", true}},
           {{"item", "Copy"}, {"text", "Copy it"}, {"enabled", false}},
           {{"id", "go"}, {"text", "Go"}, {"accelerator", "CmdOrCtrl+G"}},
           42}}},
        true, lookups, made);
    ASSERT_TRUE(menu) << menu.error();
    const MenuNode& m = **menu;
    EXPECT_EQ(m.type, T::Menu);
    ASSERT_EQ(m.items.size(), 5u);
    EXPECT_EQ(m.items[0]->type, T::Submenu);
    EXPECT_EQ(m.items[0]->items[0]->type, T::Predefined);
    EXPECT_EQ(m.items[0]->items[0]->text, "Quit") << "a predefined item's own text";
    EXPECT_EQ(m.items[0]->items[0]->parent, m.items[0].get());
    EXPECT_EQ(m.items[1]->type, T::Check);
    EXPECT_TRUE(m.items[1]->checked);
    EXPECT_EQ(m.items[2]->text, "Copy it");
    EXPECT_FALSE(m.items[2]->enabled);
    EXPECT_EQ(m.items[3]->accelerator, "CmdOrCtrl+G");
    EXPECT_EQ(m.items[4], existing);
    EXPECT_EQ(existing->parent, &m);
    // Made items first, each before the menu holding it; the existing one was not made.
    std::vector<std::string> ids;
    for (const auto& n : made)
        ids.push_back(n->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"quit", "file", "mute", "", "go", ""}));
    EXPECT_EQ(made.back().get(), &m);
    EXPECT_EQ(find_by_id(m, "quit"), m.items[0]->items[0]);
    EXPECT_EQ(find_by_id(m, "nothing"), nullptr);
    const json inner = {{"items", json::array({{{"text", "a"}}, 3})}};
    const json counted = {{"items", json::array({inner, {{"text", "b"}}})}};
    EXPECT_EQ(count_descriptions(counted), 4u) << "the menu, the submenu, a and b";
}

TEST(MenuModel, InsertingRefusesWhatWouldBreakTheTrees) {
    auto menu = node(T::Menu, "m");
    auto sub = node(T::Submenu, "sub");
    auto inner = node(T::Submenu, "inner");
    auto plain = node(T::Item, "plain");
    auto loose = node(T::Item, "loose");
    insert(*sub, {inner}, 0);
    insert(*menu, {sub, plain}, 0);
    // A chain as deep as menus may nest, and one more level.
    auto chain = node(T::Submenu, "chain");
    for (int i = 1, n = menu_depth_limit - 1; i < n; ++i) {
        auto outer = node(T::Submenu, "chain");
        insert(*outer, {chain}, 0);
        chain = outer;
    }
    struct Case {
        MenuNodePtr into;
        std::vector<MenuNodePtr> items;
        std::size_t position;
        std::string error; // empty: allowed
    };
    const Case cases[] = {
        {sub, {sub}, 0, "Cannot insert Menu item \"sub\" into itself or its own submenu"},
        {inner, {sub}, 0, "Cannot insert Menu item \"sub\" into itself or its own submenu"},
        {menu, {menu}, 0, "Cannot insert Menu \"m\" into itself or its own submenu"},
        {inner, {plain}, 0, "Menu item \"plain\" is already in a menu: remove it from there first"},
        {sub,
         {loose, loose},
         0,
         "Menu item \"loose\" is already in a menu: remove it from there first"},
        {sub,
         {node(T::Menu, "other")},
         0,
         "A menu cannot be an item of another menu: use a Submenu"},
        {plain, {loose}, 0, "Menu item \"plain\" is not a menu or submenu"},
        {sub, {loose}, 2, "Position 2 is out of range: Menu item \"sub\" has 1 items"},
        {sub, std::vector<MenuNodePtr>(menu_item_limit, loose), 0,
         "Too many items: a menu holds at most 1000"},
        {inner, {chain}, 0, "Menus nested too deep: at most 16 levels"},
        {menu, {chain}, 0, ""},
        {sub, {loose}, 1, ""},
    };
    for (const auto& c : cases) {
        auto fits = check_insert(*c.into, c.items, c.position);
        EXPECT_EQ(fits ? std::string() : fits.error(), c.error) << c.into->id;
    }
}

TEST(MenuModel, WatchersOfARootHearOfEveryChangeBelowIt) {
    auto menu = node(T::Menu, "m");
    auto sub = node(T::Submenu, "sub");
    auto item = node(T::Item, "item");
    std::vector<std::pair<std::string, MenuChange>> heard;
    menu->watchers.push_back({&heard, [&](MenuNode& changed, MenuChange change) {
                                  heard.emplace_back(changed.id, change);
                              }});
    insert(*menu, {sub}, 0);
    insert(*sub, {item}, 0);
    notify(*item, MenuChange::Properties);
    EXPECT_EQ(take(*sub, 0), item);
    EXPECT_EQ(item->parent, nullptr);
    EXPECT_EQ(take(*sub, 0), nullptr) << "nothing there";
    notify(*item, MenuChange::Properties); // no longer in the tree: unheard
    const std::vector<std::pair<std::string, MenuChange>> expected = {
        {"m", MenuChange::Items},
        {"sub", MenuChange::Items},
        {"item", MenuChange::Properties},
        {"sub", MenuChange::Items}};
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(&root_of(*sub), menu.get());
    EXPECT_EQ(name_of(*menu), "Menu \"m\"");
    EXPECT_EQ(name_of(*sub), "Menu item \"sub\"");
}

} // namespace
} // namespace tarvex::shell
