/*
 * Turns a command and its JSON body into program arguments and, where needed, a configuration file
 * in a directory of its own. build_args_with_tempfile first asks command_shape for the arguments,
 * which touches no disk, then makes the directory and writes the file. Each directory is
 * registered in a process-wide set, from which either remove_run_dir or the exit hook deletes it.
 * The caller passes the returned temp_dir to remove_run_dir when the run is over.
 */
#include "server/command_args.hpp"

#include "platform/exit_hooks.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace tarvex::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every run directory that exists now. They hold the page's configuration (with its
// sensitive values when the page asked for them), so an ending process removes them too,
// whichever way it ends, and makes no new one once it has.
struct LiveDirs {
    // Guards both members below, and is held during deletion too.
    std::mutex mutex;
    std::set<fs::path> dirs;
    // Set once by the exit hook and never cleared.
    bool closed = false;
};

// Never destroyed: the exit hook may run while the process ends.
LiveDirs& live_dirs() {
    static LiveDirs* dirs = new LiveDirs;
    return *dirs;
}

void remove_live_dirs() {
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    // Set under the same lock that register_dir takes, so a directory is either registered in time
    // to be deleted here or refused.
    live.closed = true;
    for (const auto& dir : live.dirs) {
        std::error_code ignored;
        // The error_code overload keeps one failed removal from throwing and leaving the remaining
        // directories behind.
        fs::remove_all(dir, ignored);
    }
    live.dirs.clear();
}

// False once the process is ending.
bool register_dir(const fs::path& dir) {
    // The static's initialiser runs once, so the hook is added with the first directory only, even
    // if several threads arrive together.
    static const bool hooked = (platform::add_exit_hook(remove_live_dirs), true);
    (void)hooked;
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    if (live.closed)
        return false;
    live.dirs.insert(dir);
    return true;
}

// The new run directory's name, in the system's temporary directory, which is made when it
// is missing; a failure to make it shows up as the failure to make the run's directory.
fs::path new_run_dir_name() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    std::error_code ignored;
    fs::create_directories(base, ignored);
    return base / ("tarvex-" + platform::uuid_v4());
}

platform::Status make_run_dir(const fs::path& dir) {
    using S = platform::Status;
    // Created owner-only in one step, so the configuration is never readable by others.
    if (mkdir(dir.c_str(), 0700) != 0)
        return S::failure("failed to create temp dir: " + platform::errno_text_with_code(errno));
    // mkdir's mode is reduced by the umask, which could take away the owner's own access; chmod
    // sets exactly 0700.
    if (chmod(dir.c_str(), 0700) != 0) {
        // Saved because rmdir may overwrite errno.
        const int err = errno;
        rmdir(dir.c_str());
        return S::failure("failed to create temp dir: " + platform::errno_text_with_code(err));
    }
    // The directory is still empty here, so rmdir is enough to undo it.
    if (!register_dir(dir)) {
        rmdir(dir.c_str());
        return S::failure("failed to create temp dir: the application is exiting");
    }
    return S::success();
}

platform::Status write_new_file(const fs::path& file, const std::string& content) {
    using S = platform::Status;
    // O_EXCL makes an existing file an error instead of reusing it, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    platform::Fd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return S::failure(platform::errno_text_with_code(errno));
    if (int err = platform::write_all(fd.get(), content))
        return S::failure(platform::errno_text_with_code(err));
    // Closed explicitly because a delayed write error may be reported only now.
    if (int err = fd.close())
        return S::failure(platform::errno_text_with_code(err));
    return S::success();
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string pretty_config(const json& config) {
    return config.dump(2);
}

platform::Result<CommandShape> command_shape(const std::string& command, const json& body,
                                             const std::string& config_path) {
    using R = platform::Result<CommandShape>;
    // Null when the body is not an object or lacks the key, so callers need no separate check of
    // the body's type.
    auto member = [&](const char* key) -> const json* {
        if (!body.is_object())
            return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    // The one command with neither a configuration file nor a path argument.
    if (command == "test")
        return CommandShape{{"test"}, std::nullopt, false};

    const json* config = nullptr;
    if (command != "init") {
        config = member("config");
        if (!config)
            return R::failure("missing 'config' in body for command '" + command + "'");
    }
    // "[]" is what the file holds for "init"; the other commands replace it with the body's
    // configuration.
    CommandShape out{{command}, "[]", false};
    if (config) {
        try {
            // dump throws on a string that is not valid UTF-8; the catch turns that into an
            // ordinary failure.
            out.config = pretty_config(*config);
        } catch (const std::exception& e) {
            return R::failure(std::string("failed to serialize config: ") + e.what());
        }
    }
    if (command == "init") {
        out.args.insert(out.args.end(), {"-p", config_path, "--skipBanner"});
        // Only a JSON true counts: the string "true" or the number 1 adds nothing.
        if (const json* s = member("includeSensitive"); s && s->is_boolean() && s->get<bool>())
            out.args.push_back("--includeSensitive");
        out.read_back = true;
        return out;
    }
    if (command == "import" || command == "refresh") {
        // The list is used only when the type ends in "_specific", and entries that are not
        // strings are skipped. For "import" with ["a", 7] the arguments become import, a,
        // --updateExisting, -p and the path.
        const json* type = member("type");
        const json* types = member("resourceTypes");
        if (type && type->is_string() &&
            ends_with(type->get_ref<const std::string&>(), "_specific") && types &&
            types->is_array())
            for (const auto& t : *types)
                if (t.is_string())
                    out.args.push_back(t.get<std::string>());
        if (command == "import")
            out.args.push_back("--updateExisting");
        out.read_back = true;
    }
    out.args.insert(out.args.end(), {"-p", config_path});
    return out;
}

platform::Result<CommandArgs> build_args_with_tempfile(const std::string& command,
                                                       const json& body) {
    using R = platform::Result<CommandArgs>;
    const fs::path dir = new_run_dir_name();
    const fs::path file = dir / "tarvex.jsonc";
    // Done before the directory is made, so a refused body leaves nothing to clean up. The
    // arguments carry the path as valid UTF-8, while the file itself is opened by its native path.
    auto shape = command_shape(command, body, platform::utf8_lossy(file.native()));
    if (!shape)
        return R::failure(std::move(shape.error()));
    if (!shape->config)
        return CommandArgs{std::move(shape->args), std::nullopt, shape->read_back};
    if (auto made = make_run_dir(dir); !made)
        return R::failure(made.error());
    if (auto written = write_new_file(file, *shape->config); !written) {
        // The directory is already registered, so this both deletes it and takes it off the list.
        remove_run_dir(dir);
        return R::failure("failed to write temp config: " + written.error());
    }
    return CommandArgs{std::move(shape->args), dir, shape->read_back};
}

void remove_run_dir(const std::optional<fs::path>& dir) {
    if (!dir)
        return;
    auto& live = live_dirs();
    // Held across the deletion so that the exit hook cannot work on the same directory at the same
    // time.
    std::lock_guard lock(live.mutex);
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
    live.dirs.erase(*dir);
}

} // namespace tarvex::server
