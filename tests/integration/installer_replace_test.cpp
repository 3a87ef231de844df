// Replacing an installation where /usr/local is small: a 512 KiB tmpfs over it in a mount
// namespace of its own, in which a run of the installer in a process of its own installs
// through the stand-in sudo. A copy that fails there must leave the earlier installation.
#include "installer_fixture.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// A private mount namespace with a 512 KiB tmpfs over /usr/local, kept by a process for as
// long as this lives; the test reaches its files through that process's root.
class SmallUsrLocal {
  public:
    SmallUsrLocal()
        : holder_("/usr/bin/unshare",
                  {"-m", "--propagation", "private", "/bin/sh", "-c",
                   "if mount -t tmpfs -o size=512k,mode=0755 tarvex-test /usr/local; then "
                   "echo ready; exec sleep 3600; fi; echo failed"},
                  {}) {
        holder_.wait_for_out(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s);
        ready_ = holder_.out() == "ready\n";
    }

    bool ready() const { return ready_; }
    std::string why_not() const { return holder_.out() + holder_.err(); }
    std::string pid() const { return std::to_string(holder_.pid()); }
    // /usr/local as seen inside the namespace.
    fs::path usr_local() const { return "/proc/" + pid() + "/root/usr/local"; }

  private:
    Process holder_;
    bool ready_ = false;
};

// Every entry beneath top by its path: type and mode, owner, inode and a link's target; the
// bytes of its files apart, so that a difference is shown by name.
struct Snapshot {
    std::map<std::string, std::string> entries, bytes;
};

Snapshot snapshot(const fs::path& top) {
    Snapshot shot;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const std::string name = entry.path().lexically_relative(top).string();
        struct stat info;
        if (::lstat(entry.path().c_str(), &info) != 0)
            throw std::runtime_error("lstat failed: " + entry.path().string());
        std::ostringstream text;
        text << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid
             << " inode " << info.st_ino;
        if (S_ISREG(info.st_mode))
            shot.bytes[name] = read_file(entry.path());
        else if (S_ISLNK(info.st_mode))
            text << " -> " << fs::read_symlink(entry.path()).string();
        shot.entries[name] = text.str();
    }
    return shot;
}

// The files whose bytes differ between the two.
std::vector<std::string> changed_files(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : before.bytes)
        if (auto found = after.bytes.find(name);
            found == after.bytes.end() || found->second != bytes)
            changed.push_back(name);
    for (const auto& [name, bytes] : after.bytes)
        if (!before.bytes.contains(name))
            changed.push_back(name);
    return changed;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void make_dir(const fs::path& path, int mode) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms(mode));
}

void make_file(const fs::path& path, const std::string& bytes, int mode) {
    write_file(path, bytes);
    fs::permissions(path, fs::perms(mode));
}

// A working installation of an earlier version, with modes of several kinds and a link.
void install_earlier(const fs::path& usr_local) {
    const fs::path tree = usr_local / "lib" / "tarvex";
    make_dir(tree, 0755);
    make_dir(tree / "bin", 0755);
    make_file(tree / "bin" / "tarvex", "#!/bin/sh\necho 'tarvex 1.0.0'\n", 0755);
    fs::create_symlink("tarvex", tree / "bin" / "alias");
    make_dir(tree / "share", 0750);
    make_file(tree / "share" / "notes", "earlier notes\n", 0640);
    make_dir(tree / "private", 0700);
    fs::create_symlink("/usr/local/lib/tarvex/bin/tarvex", usr_local / "bin" / "tarvex");
}

// A release too large for the file system on its own.
std::vector<Entry> oversized_release() {
    auto entries = release_entries();
    entries.back().data = noise(700 * 1024);
    return entries;
}

TEST(InstallerReplace, AFailedCopyLeavesTheEarlierInstallationAndNoTreeOfItsOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounts a tmpfs in a mount namespace of its own, which needs root";
    struct Case {
        const char* name;
        bool earlier; // an installation to keep
        std::vector<Entry> release;
        // As root without the capabilities that pass over file modes, so that a file of mode
        // 0000 cannot be read.
        bool modes_bind_root = false;
        std::function<void(const fs::path& usr_local)> arrange = {};
        std::string error_start = {}, error_part = {}; // none: the run succeeds
    };
    auto with_unreadable_file = [] {
        auto entries = release_entries();
        entries.push_back({"tarvex/share/sealed", 'f', "sealed", 0000});
        return entries;
    }();
    const std::vector<Case> cases = {
        {.name = "disk full during the copy",
         .earlier = true,
         .release = oversized_release(),
         .error_start = "Install failed: cp: ",
         .error_part = "No space left on device"},
        {.name = "a file the copy cannot read",
         .earlier = true,
         .release = with_unreadable_file,
         .modes_bind_root = true,
         .error_start = "Install failed: cp: ",
         .error_part = "Permission denied"},
        {.name = "a first installation, disk full",
         .earlier = false,
         .release = oversized_release(),
         .error_start = "Install failed: cp: ",
         .error_part = "No space left on device"},
        // The new tree is in place when the link fails: the earlier one is put back.
        {.name = "a link that cannot be replaced",
         .earlier = true,
         .release = release_entries(),
         .arrange =
             [](const fs::path& usr_local) {
                 fs::remove(usr_local / "bin" / "tarvex");
                 make_dir(usr_local / "bin" / "tarvex", 0755);
                 make_file(usr_local / "bin" / "tarvex" / "kept", "kept", 0644);
             },
         .error_start = "Install failed: ln: ",
         .error_part = "cannot overwrite directory"},
        {.name = "a replacement with room for both", .earlier = true, .release = release_entries()},
        {.name = "a first installation", .earlier = false, .release = release_entries()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallUsrLocal small;
        if (!small.ready())
            GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace: " << small.why_not();
        const fs::path usr_local = small.usr_local();
        make_dir(usr_local / "lib", 0755);
        make_dir(usr_local / "bin", 0755);
        if (c.earlier)
            install_earlier(usr_local);
        if (c.arrange)
            c.arrange(usr_local);
        const auto before = snapshot(usr_local);

        InstallerRun run;
        run.settings.prefix = "/usr/local";
        run.serve(make_archive(c.release));
        write_file(run.root.path() / "password", test_password + "\n");
        // In the namespace, the password file on standard input.
        std::vector<std::string> command = {"-t", small.pid(), "-m", "--"};
        if (c.modes_bind_root)
            command.insert(command.end(),
                           {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
        command.insert(command.end(),
                       {"/bin/sh", "-c", "exec \"$@\" <\"$0\"",
                        (run.root.path() / "password").string(), TARVEX_INSTALL_RUN_BINARY,
                        run.settings.release_origin, run.settings.sudo.string(), "/usr/local",
                        run.settings.temp_dir.string()});
        Process installer("/usr/bin/nsenter", command, {.env = {{"LC_ALL", "C"}}});
        ASSERT_EQ(installer.wait(120s), 0) << installer.err();
        const auto got = parse_separate_run(installer.out());
        ASSERT_TRUE(got.result) << installer.out() << installer.err();
        const fs::path lib = usr_local / "lib";

        if (c.error_start.empty()) {
            EXPECT_TRUE(got.result->is_null()) << *got.result;
            ASSERT_FALSE(got.events.empty());
            EXPECT_EQ(got.events.back(), done());
            EXPECT_NE(
                std::find(got.events.begin(), got.events.end(), output("Verified: tarvex 1.2.3")),
                got.events.end());
            // The new tree alone, with the modes of the archive.
            EXPECT_EQ(names_in(lib), std::vector<std::string>{"tarvex"});
            EXPECT_EQ(names_in(lib / "tarvex"), (std::vector<std::string>{"bin", "share"}));
            EXPECT_EQ(fs::status(lib / "tarvex").permissions(), fs::perms(0755));
            EXPECT_EQ(fs::status(lib / "tarvex" / "bin" / "tarvex").permissions(), fs::perms(0755));
            EXPECT_EQ(read_file(lib / "tarvex" / "bin" / "tarvex"), tool_script);
            EXPECT_EQ(read_file(lib / "tarvex" / "share" / "data.bin"), noise(400 * 1024));
            EXPECT_EQ(fs::read_symlink(usr_local / "bin" / "tarvex"),
                      "/usr/local/lib/tarvex/bin/tarvex");
        } else {
            ASSERT_TRUE(got.result->is_string()) << *got.result;
            const auto error = got.result->get<std::string>();
            EXPECT_TRUE(error.starts_with(c.error_start)) << error;
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            // The privileged step's lines relayed, and nothing after them.
            auto expected = through_install(run);
            ASSERT_GT(got.events.size(), expected.size());
            EXPECT_EQ(std::vector<json>(got.events.begin(), got.events.begin() + expected.size()),
                      expected);
            for (auto e = got.events.begin() + expected.size(); e != got.events.end(); ++e)
                EXPECT_EQ((*e)["event"], "install://output") << e->dump();
            // Everything under /usr/local as it was: the earlier tree (or none) and its link,
            // and no tree of the run's own beside it.
            const auto after = snapshot(usr_local);
            EXPECT_EQ(after.entries, before.entries);
            EXPECT_EQ(changed_files(before, after), std::vector<std::string>{});
            EXPECT_EQ(names_in(lib),
                      c.earlier ? std::vector<std::string>{"tarvex"} : std::vector<std::string>{});
        }
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }
}

} // namespace
} // namespace tarvex::test
