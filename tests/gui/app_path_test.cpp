// The path group from the dashboard page of the real application: the user's and the
// application's directories as GLib reads them from this launch's environment and
// user-dirs.dirs, directories the system does not define, and the text commands.
#include "support/launch.hpp"
#include "support/page_call.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One launch answers the whole table: the files and environment are set up first, then each row's
// arguments go to resolve_directory and its complete answer, value or error, is compared.
TEST(PathGroup, DirectoriesAsTheDesktopDefinesThem) {
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    const std::string h = home.path().string();
    // An ofstream does not create missing directories and fails silently, so without this the
    // user-dirs.dirs below would never be written. Both must precede the launch, because GLib
    // keeps the user directories it has read.
    fs::create_directories(home.path() / ".config");
    // Downloads moved, Music turned off (set to the home directory), Pictures elsewhere,
    // Documents and the rest not set.
    std::ofstream(home.path() / ".config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"$HOME/\"\n"
           "XDG_PICTURES_DIR=\"/srv/pictures\"\n";
    // XDG_STATE_HOME moves only the appLog row, to h/state; data, config and cache stay at their
    // defaults under the home directory.
    auto app =
        launch_app(server, home, {{"XDG_STATE_HOME", h + "/state"}, {"XDG_RUNTIME_DIR", ""}});
    ASSERT_TRUE(wait_for_main(*app));
    // Returns the whole answer, {"value": ...} or {"error": ...}, so rows that succeed and rows
    // that fail are compared alike.
    auto call = [&](const std::string& command, const json& args) {
        return app->value("main", page_call("plugin:path|" + command, args));
    };
    const std::string id = "dev.tarvex.desktop.companion";
    auto ok = [](const std::string& path) { return json{{"value", path}}; };
    // The message carries the directory's name as the page spells it: undefined("music") expects
    // "The music directory is not defined on this system".
    auto undefined = [](const std::string& name) {
        return json{{"error", "The " + name + " directory is not defined on this system"}};
    };
    // Names match exactly, so "downloads" resolves and "Downloads" is unknown. An added path is
    // normalized as text: "sub/../report.pdf" gives Fetched/report.pdf although no sub exists.
    // Music, set to the home directory itself, counts as not defined.
    const std::vector<std::pair<json, json>> table = {
        {{{"directory", "home"}}, ok(h)},
        {{{"directory", "data"}}, ok(h + "/.local/share")},
        {{{"directory", "localData"}}, ok(h + "/.local/share")},
        {{{"directory", "config"}}, ok(h + "/.config")},
        {{{"directory", "cache"}}, ok(h + "/.cache")},
        {{{"directory", "appData"}}, ok(h + "/.local/share/" + id)},
        {{{"directory", "appLocalData"}}, ok(h + "/.local/share/" + id)},
        {{{"directory", "appConfig"}}, ok(h + "/.config/" + id)},
        {{{"directory", "appCache"}}, ok(h + "/.cache/" + id)},
        {{{"directory", "appLog"}}, ok(h + "/state/" + id + "/logs")},
        {{{"directory", "downloads"}}, ok(h + "/Fetched")},
        {{{"directory", "downloads"}, {"path", "sub/../report.pdf"}},
         ok(h + "/Fetched/report.pdf")},
        {{{"directory", "pictures"}}, ok("/srv/pictures")},
        // GLib's own default for the one directory it always defines.
        {{{"directory", "desktop"}}, ok(h + "/Desktop")},
        {{{"directory", "music"}}, undefined("music")},
        {{{"directory", "documents"}}, undefined("documents")},
        {{{"directory", "templates"}}, undefined("templates")},
        // Under Wayland the run has a runtime directory after all: its display's socket is
        // found only there.
        {{{"directory", "runtime"}},
         app->bare_runtime_dir().empty() ? undefined("runtime")
                                         : ok(app->bare_runtime_dir().string())},
        {{{"directory", "Downloads"}},
         {{"error", "Unknown directory \"Downloads\": expected one of home, data, localData, "
                    "config, cache, runtime, desktop, documents, downloads, music, pictures, "
                    "videos, public, templates, appData, appLocalData, appConfig, appCache, "
                    "appLog"}}},
        {{{"directory", 3}},
         {{"error", "Invalid argument directory for command plugin:path|resolve_directory: "
                    "expected a string"}}},
    };
    for (const auto& [args, expected] : table)
        EXPECT_EQ(call("resolve_directory", args), expected) << args;
    // Nothing was made on the way.
    EXPECT_FALSE(fs::exists(home.path() / "Fetched"));
    // The application's data and cache directories are not checked here, since a launch makes
    // those for its web data.
    EXPECT_FALSE(fs::exists(home.path() / ".config" / id));
    EXPECT_FALSE(fs::exists(home.path() / "state"));
}

TEST(PathGroup, TextCommandsFromThePage) {
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app));
    char cwd[4096];
    // The relative resolve below is expected under the test's own working directory, so the
    // application must run in the same one.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    json got = app->value("main", R"(
      const p = window.__DESKTOP__.path;
      return [await p.basename('/a/b.txt', '.txt'), await p.basename('/a/b.txt/'),
              await p.dirname('/a/b/'), await p.extname('x.tar.gz'), await p.isAbsolute('a/b'),
              await p.normalize('/a//./b/../c/'), await p.join('a', '/b', '..', 'c'),
              await p.resolve('x', '../y'), await p.resolve('/r', 'x')];)");
    // Normalizing '/a//./b/../c/' drops the empty and "." parts, lets ".." cancel b and keeps the
    // last slash: "/a/c/". In join, '/b' does not restart the path, so a, b, "..", c give "a/c".
    // In resolve, 'x' and '../y' cancel to y under the working directory, while '/r' is absolute
    // and leaves that directory out.
    EXPECT_EQ(got, json({"b", "b.txt", "/a", ".gz", false, "/a/c/", "a/c", std::string(cwd) + "/y",
                         "/r/x"}));
    // Paired by index with errors below, so a row added here needs its message at the same
    // position. A missing path is answered like one of the wrong type, one number among the paths
    // refuses the whole array, and ext may be left out but must be a string when given.
    const std::vector<std::pair<std::string, json>> bad = {
        {"basename", {{"path", 1}}},
        {"dirname", json::object()},
        {"join", {{"paths", "a/b"}}},
        {"resolve", {{"paths", {"a", 2}}}},
        {"basename", {{"path", "a"}, {"ext", 1}}},
    };
    const std::vector<std::string> errors = {
        "Invalid argument path for command plugin:path|basename: expected a string",
        "Invalid argument path for command plugin:path|dirname: expected a string",
        "Invalid argument paths for command plugin:path|join: expected an array of strings",
        "Invalid argument paths for command plugin:path|resolve: expected an array of strings",
        "Invalid argument ext for command plugin:path|basename: expected a string",
    };
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(app->value("main", page_call("plugin:path|" + bad[i].first, bad[i].second)),
                  json({{"error", errors[i]}}))
            << bad[i].first;
}

} // namespace
} // namespace tarvex::test
