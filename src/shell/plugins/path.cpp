// The "path" group: path texts taken apart and joined, and the desktop's directories.
#include "shell/plugins/path.hpp"

#include "shell/scripts.hpp"
#include "shell/shell.hpp"

#include <glib.h>

#include <cstdlib>
#include <optional>

namespace tarvex::shell {

namespace {

using nlohmann::json;

// The path without its trailing slashes; a path of slashes only keeps one.
std::string_view trim_trailing(std::string_view path) {
    // Nothing but slashes and nothing at all both end up as npos here, so the two are told apart
    // by path.empty(): "///" gives "/", "" stays "". Otherwise "a//" ends at index 0 and gives
    // "a".
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return path.empty() ? path : path.substr(0, 1);
    return path.substr(0, end + 1);
}

} // namespace

// The last name in the path, with trailing slashes ignored: "/a/b.txt//" gives "b.txt", and "b"
// when `ext` is ".txt". An empty path or one of slashes only has no name and gives "".
std::string path_basename(std::string_view path, std::string_view ext) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return "";
    path = path.substr(0, end + 1);
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Strictly longer, so a name that is nothing but the extension is kept: ".txt" with ".txt"
    // stays ".txt". `ext` is compared as given, its dot included.
    if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext)
        base.remove_suffix(ext.size());
    return std::string(base);
}

// Works on the text alone, leaving "." and ".." as they stand: "/a/b/" gives "/a", "/a" gives "/",
// and a bare "a" gives ".".
std::string path_dirname(std::string_view path) {
    if (path.empty())
        return ".";
    path = trim_trailing(path);
    if (path == "/")
        return "/";
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // Trimmed a second time because several slashes may separate the names: "a//b" is cut to "a/"
    // and then to "a". An empty remainder means the only slash was the root's.
    path = trim_trailing(path.substr(0, slash));
    return path.empty() ? "/" : std::string(path);
}

// The dot is part of the result and only the last one counts: "a.tar.gz" gives ".gz", "a." gives
// ".". In ".profile" the only dot lies before the first other character, so the result is "".
std::string path_extname(std::string_view path) {
    std::string base = path_basename(path);
    auto first = base.find_first_not_of('.');
    auto dot = base.rfind('.');
    // Leading dots name a hidden file (".profile"), not an extension.
    if (first == std::string::npos || dot == std::string::npos || dot < first)
        return "";
    return base.substr(dot);
}

bool path_is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// Folds ".", ".." and repeated slashes by text alone, without following links, and keeps one
// trailing slash: "/a/./b//../c/" collects a and b, drops b, adds c and gives "/a/c/".
std::string path_normalize(std::string_view path) {
    if (path.empty())
        return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> parts;
    // The last part ends at path.size(), which puts `start` one past it and ends the loop. A
    // trailing slash yields one empty part, which is skipped like those between double slashes.
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." cancels only a real name before it: "a/../.." comes out as "..", and
            // "../../a" keeps both.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part); // above the root there is nothing to climb to
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    // A relative path that cancels out still needs a name: "a/.." becomes ".", and "a/../" becomes
    // "./". This also makes the out.back() below valid.
    if (out.empty())
        out = ".";
    if (trailing && out.back() != '/')
        out += '/';
    return out;
}

// Unlike path_resolve, a later absolute part does not start over: "/a" and "/b" give "/a/b". Empty
// parts are skipped, so "" and "b" give "b" and not "/b"; no parts at all give ".".
std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return path_normalize(joined);
}

std::string path_resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    // Only the last absolute part and what follows it count; without one the working
    // directory goes first. The chosen parts are joined once: a page may send millions.
    std::size_t first = parts.size();
    // Walks back until the part before `first` is absolute. For "a", "/b", "c" it stops at 2, the
    // step below moves it to "/b" at 1, and the result is "/b/c".
    while (first > 0 && !path_is_absolute(parts[first - 1]))
        --first;
    const bool absolute = first > 0;
    std::vector<std::string_view> chosen;
    if (absolute)
        --first;
    else
        chosen.push_back(cwd);
    // An upper bound for the joined text: each chosen part counts with a separator, and `cwd`
    // counts even when an absolute part replaces it.
    std::size_t size = cwd.size();
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (parts[i].empty())
            continue;
        chosen.push_back(parts[i]);
        size += parts[i].size() + 1;
    }
    std::string resolved;
    resolved.reserve(size);
    for (auto part : chosen) {
        if (!resolved.empty())
            resolved += '/';
        resolved += part;
    }
    std::string out = path_normalize(resolved);
    // A resolved path carries no trailing slash, unlike a joined one; the root alone keeps its
    // own.
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

namespace {

// Reads the "path" argument for the commands that need little else and answers exactly once, with
// the error or with what `f` returns, be it text or a boolean.
template <class F> void on_path(Call& call, F f) {
    auto path = path_arg(call, "path");
    if (!path)
        return call.reply.reject(path.error());
    call.reply.resolve(f(*path));
}

// A missing or null `ext` means none. It is checked before the path, so its error is the one
// reported when both are wrong.
void basename(Call& call) {
    std::string ext;
    if (auto it = call.args.find("ext"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string())
            return call.reply.reject("Invalid argument ext for command " + call.command +
                                     ": expected a string");
        ext = it->get<std::string>();
    }
    on_path(call, [&](const std::string& p) { return path_basename(p, ext); });
}

void join_or_resolve(Call& call, bool resolve) {
    auto parts = path_list_arg(call, "paths");
    if (!parts)
        return call.reply.reject(parts.error());
    if (!resolve)
        return call.reply.resolve(path_join(*parts));
    // GLib allocates this text, so it is freed here; path_resolve has built its own string by
    // then.
    gchar* cwd = g_get_current_dir();
    std::string out = path_resolve(*parts, cwd);
    g_free(cwd);
    call.reply.resolve(out);
}

struct Special {
    const char* name;
    GUserDirectory dir;
};
const Special special_dirs[] = {
    {"desktop", G_USER_DIRECTORY_DESKTOP},     {"documents", G_USER_DIRECTORY_DOCUMENTS},
    {"downloads", G_USER_DIRECTORY_DOWNLOAD},  {"music", G_USER_DIRECTORY_MUSIC},
    {"pictures", G_USER_DIRECTORY_PICTURES},   {"videos", G_USER_DIRECTORY_VIDEOS},
    {"public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"templates", G_USER_DIRECTORY_TEMPLATES},
};

// Only the text of the error message: a name added to directory() or special_dirs has to be added
// here by hand.
const char* directory_names = "home, data, localData, config, cache, runtime, desktop, "
                              "documents, downloads, music, pictures, videos, public, templates, "
                              "appData, appLocalData, appConfig, appCache, appLog";

// Nullopt for a name this group does not know; an empty text for a directory the system
// does not define.
std::optional<std::string> directory(const std::string& name, const std::string& identifier) {
    // The argument list of g_build_filename ends at the first null, so without `rest` the path is
    // just the base and the identifier.
    auto under = [&](const char* base, const char* rest = nullptr) {
        gchar* path = g_build_filename(base, identifier.c_str(), rest, nullptr);
        std::string out = path;
        g_free(path);
        return out;
    };
    if (name == "home")
        return g_get_home_dir();
    if (name == "data" || name == "localData")
        return g_get_user_data_dir();
    if (name == "config")
        return g_get_user_config_dir();
    if (name == "cache")
        return g_get_user_cache_dir();
    if (name == "runtime") {
        // Without XDG_RUNTIME_DIR GLib falls back to the cache directory, which has none of a
        // runtime directory's guarantees (owner-only, gone at log-out).
        const char* set = std::getenv("XDG_RUNTIME_DIR");
        return set && *set ? g_get_user_runtime_dir() : std::string();
    }
    if (name == "appData" || name == "appLocalData")
        return under(g_get_user_data_dir());
    if (name == "appConfig")
        return under(g_get_user_config_dir());
    if (name == "appCache")
        return under(g_get_user_cache_dir());
    if (name == "appLog")
        return under(g_get_user_state_dir(), "logs");
    for (const auto& special : special_dirs) {
        if (name != special.name)
            continue;
        const char* dir = g_get_user_special_dir(special.dir);
        // A user directory set to the home directory itself is how a user turns it off.
        if (!dir || path_normalize(dir) == path_normalize(g_get_home_dir()))
            return std::string();
        return dir;
    }
    return std::nullopt;
}

void resolve_directory(Call& call) {
    auto name = string_arg(call, "directory");
    if (!name)
        return call.reply.reject(name.error());
    auto rest = optional_path_arg(call, "path");
    if (!rest)
        return call.reply.reject(rest.error());
    // Three outcomes: an unknown name and an undefined directory are rejected with different
    // messages, and only a real path goes on to be joined.
    auto dir = directory(*name, call.app.shell()->context.identifier);
    if (!dir)
        return call.reply.reject("Unknown directory \"" + *name + "\": expected one of " +
                                 directory_names);
    if (dir->empty())
        return call.reply.reject("The " + *name + " directory is not defined on this system");
    // Without a further path the directory is returned as the system gives it; with one, the join
    // also normalizes it.
    call.reply.resolve(rest->empty() ? *dir : path_join({*dir, *rest}));
}

} // namespace

Plugin path_plugin() {
    Plugin plugin;
    plugin.name = "path";
    plugin.commands = {
        {"basename", basename},
        {"dirname", [](Call& call) { on_path(call, path_dirname); }},
        {"extname", [](Call& call) { on_path(call, path_extname); }},
        {"is_absolute", [](Call& call) { on_path(call, path_is_absolute); }},
        {"normalize", [](Call& call) { on_path(call, path_normalize); }},
        {"join", [](Call& call) { join_or_resolve(call, false); }},
        {"resolve", [](Call& call) { join_or_resolve(call, true); }},
        {"resolve_directory", resolve_directory},
    };
    plugin.page_script = scripts::path;
    return plugin;
}

} // namespace tarvex::shell
