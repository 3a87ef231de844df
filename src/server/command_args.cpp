// What a command and its body become: arguments, a configuration file in a run directory of its
// own, and that directory's removal.

#include "server/command_args.hpp"

#include "platform/exit_hooks.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarvex::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A run directory that exists now. It holds the page's configuration (with its sensitive
// values when the page asked for them). The lock, on the directory itself, says that a live
// process owns it: another launch's start-up removes only directories whose lock is free,
// those of a process that was killed. The descriptor is close-on-exec, so no child of ours
// keeps it after we are gone.
struct RunDir {
    platform::Fd lock;
    bool ended = false; // its run is over: it goes as soon as a removal succeeds
};

// Every run directory of ours. An ending process removes them too, whichever way it ends,
// and makes no new one once it has.
struct LiveDirs {
    std::mutex mutex;
    std::map<fs::path, RunDir> dirs;
    // Set once by the exit hook and never cleared.
    bool closed = false;
};

// Never destroyed: the exit hook may run while the process ends.
LiveDirs& live_dirs() {
    static LiveDirs* dirs = new LiveDirs;
    return *dirs;
}

bool removed(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec;
}

// A removal can fail for a while (no descriptor to spare, a parent that cannot be written
// to); what failed stays listed and is tried again at every run's end and at the exit.
void remove_ended(LiveDirs& live) {
    std::erase_if(live.dirs, [](const auto& d) { return d.second.ended && removed(d.first); });
}

void remove_live_dirs() {
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    std::erase_if(live.dirs, [](const auto& d) { return removed(d.first); });
}

// False once the process is ending.
bool register_dir(const fs::path& dir, platform::Fd lock) {
    static const bool hooked = (platform::add_exit_hook(remove_live_dirs), true);
    (void)hooked;
    auto& live = live_dirs();
    std::lock_guard guard(live.mutex);
    if (live.closed)
        return false;
    live.dirs[dir] = RunDir{std::move(lock), false};
    return true;
}

// The system's temporary directory. Not made here: only a run that needs a directory makes
// it.
fs::path run_dir_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

fs::path new_run_dir_name() {
    return run_dir_base() / ("tarvex-" + platform::uuid_v4());
}

// "tarvex-" and a UUID in lower-case hex, as new_run_dir_name makes them: nothing else in
// the temporary directory is taken for a run's directory.
bool is_run_dir_name(std::string_view name) {
    constexpr std::string_view prefix = "tarvex-";
    if (name.size() != prefix.size() + 36 || !name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Takes the lock of the directory at `dir` without waiting; an invalid Fd when the lock is
// held elsewhere (errno EWOULDBLOCK), or when `dir` is not a directory of this user's.
platform::Fd take_lock(int at, const char* dir) {
    platform::Fd fd(::openat(at, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return platform::Fd();
    if (st.st_uid != geteuid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = st.st_uid != geteuid() ? EPERM : errno;
        fd.reset();
        errno = err;
        return platform::Fd();
    }
    return fd;
}

// True once the directory is made, locked and ours; false when another launch's start-up
// found it between its making and its locking and removes it: the caller takes a new name.
platform::Result<bool> make_run_dir(const fs::path& dir) {
    using R = platform::Result<bool>;
    // A missing temporary directory is made, and a failure to make it shows up as the failure
    // to make the run's directory.
    std::error_code ignored;
    fs::create_directories(dir.parent_path(), ignored);
    // Created owner-only in one step, so the configuration is never readable by others.
    if (mkdir(dir.c_str(), 0700) != 0)
        return R::failure("failed to create temp dir: " + platform::errno_text_with_code(errno));
    if (chmod(dir.c_str(), 0700) != 0) {
        const int err = errno;
        rmdir(dir.c_str());
        return R::failure("failed to create temp dir: " + platform::errno_text_with_code(err));
    }
    platform::Fd lock = take_lock(AT_FDCWD, dir.c_str());
    if (!lock.valid()) {
        const int err = errno;
        if (err == EWOULDBLOCK || err == ENOENT)
            return false;
        rmdir(dir.c_str());
        return R::failure("failed to create temp dir: " + platform::errno_text_with_code(err));
    }
    // Locked only after the sweep that had it let go: then it is gone.
    struct stat held {};
    struct stat there {};
    if (fstat(lock.get(), &held) != 0 || held.st_nlink == 0 || stat(dir.c_str(), &there) != 0 ||
        there.st_ino != held.st_ino || there.st_dev != held.st_dev)
        return false;
    if (!register_dir(dir, std::move(lock))) {
        rmdir(dir.c_str());
        return R::failure("failed to create temp dir: the application is exiting");
    }
    return true;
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
    // A new name is tried only when another launch's start-up took the first for a
    // leftover in the moment between its making and its locking.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path dir = new_run_dir_name();
        const fs::path file = dir / "tarvex.jsonc";
        auto shape = command_shape(command, body, platform::utf8_lossy(file.native()));
        if (!shape)
            return R::failure(std::move(shape.error()));
        if (!shape->config)
            return CommandArgs{std::move(shape->args), std::nullopt, shape->read_back};
        auto made = make_run_dir(dir);
        if (!made)
            return R::failure(made.error());
        if (!*made)
            continue;
        if (auto written = write_new_file(file, *shape->config); !written) {
            remove_run_dir(dir);
            return R::failure("failed to write temp config: " + written.error());
        }
        return CommandArgs{std::move(shape->args), dir, shape->read_back};
    }
    return R::failure("failed to create temp dir: " + platform::errno_text_with_code(EWOULDBLOCK));
}

void remove_run_dir(const std::optional<fs::path>& dir) {
    auto& live = live_dirs();
    std::lock_guard lock(live.mutex);
    if (dir)
        live.dirs[*dir].ended = true;
    remove_ended(live);
}

void remove_abandoned_run_dirs() {
    const fs::path base = run_dir_base();
    DIR* listing = opendir(base.c_str());
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing)) {
        if (!is_run_dir_name(entry->d_name))
            continue;
        // Held while it goes, so a launch that made it just now and locks it after us sees
        // it gone and takes another.
        platform::Fd lock = take_lock(dirfd(listing), entry->d_name);
        if (lock.valid()) {
            std::error_code ignored;
            fs::remove_all(base / entry->d_name, ignored);
        }
    }
    closedir(listing);
}

} // namespace tarvex::server
