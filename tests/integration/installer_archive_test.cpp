// Unpacking beneath a directory: the recorded bits are kept, and nothing an archive says can
// place or point anything outside it.
#include "installer_fixture.hpp"
#include "platform/archive_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::test {
namespace {

// Packs small archives, unpacks them with platform::extract_tar_gz and checks the result on the
// real file system. Unpacking gives a test its own scratch tree, with the destination and a
// sibling directory outside it, and extract() returns the failure text or nullopt. The tests cover
// an archive that must be accepted with its bits and links, archives that must be refused without
// touching the sibling, and what remains after a refusal halfway. A fresh Unpacking is needed for
// each archive whose leftovers would disturb the next check.
struct Unpacking {
    ScratchDir root;
    fs::path dest = root.path() / "dest";
    fs::path outside = root.path() / "outside";

    Unpacking() {
        fs::create_directory(dest);
        // create_directory leaves the bits to the umask, 0755 under 022 for example, so 0700 is
        // set outright to give the first test a known value.
        fs::permissions(dest, fs::perms::owner_all);
        fs::create_directory(outside);
        write_file(outside / "secret", "secret");
    }

    std::optional<std::string> extract(const std::vector<Entry>& entries) {
        write_file(root.path() / "archive.tar.gz", make_archive(entries));
        int fd = ::open((root.path() / "archive.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
        auto extracted = platform::extract_tar_gz(fd, dest);
        ::close(fd);
        return failure_text(extracted);
    }

    // What is in the outside directory, by name.
    std::vector<std::string> outside_names() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(outside))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// lstat measures a link itself rather than its target, and 07777 keeps the setuid, setgid and
// sticky bits beside the permissions. A path that cannot be read gives 0, which none of the
// expected modes equals.
mode_t mode_of(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Unpacking, KeepsBitsAndLinksThatStayInside) {
    Unpacking u;
    // No entry names tarvex/doc, so the last file also needs its parent directory made. 0750 and
    // 0600 differ from what a umask of 022 would leave by default, which shows that the recorded
    // bits were applied.
    auto error = u.extract({{"./", 'd', "", 0777},
                            {"./tarvex/", 'd', "", 0755},
                            {"./tarvex/bin/", 'd', "", 0750},
                            {"./tarvex/bin/tarvex", 'f', tool_script, 0755},
                            {"tarvex/bin/alias", 'l', "tarvex"},
                            {"tarvex/bin/copy", 'h', "tarvex/bin/tarvex"},
                            {"tarvex/lib/", 'd', "", 0755},
                            {"tarvex/lib/up", 'l', "../bin/./tarvex"},
                            {"tarvex//doc/read.me", 'f', "text", 0600}});
    ASSERT_EQ(error, std::nullopt) << *error;
    // The destination keeps its own owner-only bits whatever "./" records.
    EXPECT_EQ(mode_of(u.dest), 0700u);
    EXPECT_EQ(mode_of(u.dest / "tarvex" / "bin"), 0750u);
    EXPECT_EQ(mode_of(u.dest / "tarvex" / "bin" / "tarvex"), 0755u);
    EXPECT_EQ(mode_of(u.dest / "tarvex" / "doc" / "read.me"), 0600u);
    EXPECT_EQ(fs::read_symlink(u.dest / "tarvex" / "bin" / "alias"), "tarvex");
    EXPECT_EQ(fs::read_symlink(u.dest / "tarvex" / "lib" / "up"), "../bin/./tarvex");
    // Compares device and inode, so a second file with the same content would not pass as a hard
    // link.
    EXPECT_TRUE(
        fs::equivalent(u.dest / "tarvex" / "bin" / "copy", u.dest / "tarvex" / "bin" / "tarvex"));
    EXPECT_EQ(read_file(u.dest / "tarvex" / "bin" / "copy"), tool_script);
}

TEST(Unpacking, RefusesWhatLeadsOutside) {
    struct Case {
        const char* name;
        // A function, because absolute names need the random scratch path of the Unpacking made
        // for that case.
        std::function<std::vector<Entry>(const Unpacking&)> entries;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"a name climbing out",
         [](auto&) {
             return std::vector<Entry>{{"../outside/new", 'f', "x"}};
         },
         "outside"},
        {"a name climbing out from within",
         [](auto&) {
             return std::vector<Entry>{{"tarvex/../../outside/new", 'f', "x"}};
         },
         "outside"},
        {"an absolute name",
         [](auto& u) {
             return std::vector<Entry>{{(u.outside / "new").string(), 'f', "x"}};
         },
         "outside"},
        {"a symbolic link climbing out",
         [](auto&) {
             return std::vector<Entry>{{"tarvex/", 'd', "", 0755},
                                       {"tarvex/link", 'l', "../../outside"}};
         },
         "points outside"},
        {"an absolute symbolic link",
         [](auto& u) {
             return std::vector<Entry>{{"link", 'l', u.outside.string()}};
         },
         "points outside"},
        {"links that lead out together",
         [](auto&) {
             // By text alone top/../outside is tarvex/outside, within the destination. On disk top
             // is the destination itself, so its .. is the scratch root and the path ends in the
             // outside directory.
             return std::vector<Entry>{{"tarvex/", 'd', "", 0755},
                                       {"tarvex/top", 'l', ".."},
                                       {"tarvex/out", 'l', "top/../outside"}};
         },
         "points outside"},
        {"a write through a link",
         [](auto&) {
             // This link leads back to tarvex and leaves nothing, yet a file written through it
             // must be refused as well.
             return std::vector<Entry>{{"tarvex/", 'd', "", 0755},
                                       {"tarvex/here", 'l', "."},
                                       {"tarvex/here/new", 'f', "x"}};
         },
         ""},
        {"a hard link climbing out",
         [](auto&) {
             return std::vector<Entry>{{"stolen", 'h', "../outside/secret"}};
         },
         "points outside"},
        {"an absolute hard link",
         [](auto& u) {
             return std::vector<Entry>{{"stolen", 'h', (u.outside / "secret").string()}};
         },
         "points outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unpacking u;
        auto error = u.extract(c.entries(u));
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
        EXPECT_EQ(u.outside_names(), std::vector<std::string>{"secret"});
        EXPECT_EQ(read_file(u.outside / "secret"), "secret");
        EXPECT_FALSE(fs::exists(u.dest / "stolen"));
    }
}

// Nothing is rolled back: the entries before the absolute name stay, and unpacking stops there, so
// the one after it is not written.
TEST(Unpacking, AFailureLeavesTheEntriesBeforeIt) {
    Unpacking u;
    auto error = u.extract({{"tarvex/", 'd', "", 0755},
                            {"tarvex/first", 'f', "1"},
                            {"/etc/tarvex-never", 'f', "x"},
                            {"tarvex/after", 'f', "2"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(read_file(u.dest / "tarvex" / "first"), "1");
    EXPECT_FALSE(fs::exists(u.dest / "tarvex" / "after"));
    EXPECT_FALSE(fs::exists("/etc/tarvex-never"));
}

} // namespace
} // namespace tarvex::test
