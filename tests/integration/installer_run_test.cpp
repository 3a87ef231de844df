// Whole installer runs: the release archive from a local server, unpacked for real, installed
// through the stand-in sudo into a scratch prefix, and verified by running the installed tool.
#include "installer_fixture.hpp"
#include "support/eventually.hpp"

#include "platform/secure_random.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>

namespace tarvex::test {
namespace {

// Builds the whole expected list of a run that succeeds: the steps up to the privileged one, the
// lines that step printed, then the fixed tail from 94 percent to the closing event. The relayed
// lines sit before "Installing...", so comparing with this list checks their place as well as
// their text. Download percentages are not in it, so it is compared with steps() wherever a length
// was announced.
std::vector<json> successful(const InstallerRun& run, const std::vector<json>& relayed,
                             const std::string& verified) {
    auto events = through_install(run);
    events.insert(events.end(), relayed.begin(), relayed.end());
    for (auto e :
         {progress(94, "Installing..."), output("Symlink created at " + run.link().string()),
          progress(97, "Verifying..."), output(verified), progress(99, "Cleaning up..."),
          progress(100, "Done!"), output("🎉 Tarvex CLI installed successfully!"), done()})
        events.push_back(e);
    return events;
}

TEST(InstallerRun, InstallsTheReleaseAndReportsEveryStep) {
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    EXPECT_EQ(run.run(), std::nullopt);

    EXPECT_EQ(run.steps(), successful(run, {}, "Verified: tarvex 1.2.3"));
    // One progress per chunk, between "Downloading from" and "Download complete", rising
    // from at least 5 to exactly 70.
    auto all = run.recorded();
    // The opening has four events, so the download's percentages start at index 4 of the full
    // record, and "Download complete" stands right behind the last of them, at 4 plus their
    // number.
    auto percents = run.download_percents();
    // With a single percentage the checks for a rise from the first to the last would say nothing,
    // so at least two chunks must have been reported.
    ASSERT_GE(percents.size(), 2u);
    EXPECT_GE(percents.front(), 5);
    EXPECT_EQ(percents.back(), 70);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    for (std::size_t i = 0; i < percents.size(); ++i)
        EXPECT_EQ(all[4 + i]["payload"]["stage"], "Downloading...");
    EXPECT_EQ(all[4 + percents.size()], output("Download complete"));

    // Comparing the whole list also shows that the archive was asked for once, with no other
    // request before or after it.
    EXPECT_EQ(run.server.requested(), std::vector<std::string>{InstallerRun::archive_path()});
    EXPECT_EQ(InstallerRun::archive_path(),
              "/channels/stable/tarvex-linux-" + std::string(app::platform_arch) + ".tar.gz");

    // The installed tree, its link and the recorded bits; nothing else in the library
    // directory.
    struct stat info;
    ASSERT_EQ(::stat(run.lib().c_str(), &info), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits beside the permissions,
    // so a stray special bit fails the comparison with 0755 too.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    std::vector<std::string> in_lib;
    for (const auto& e : fs::directory_iterator(run.lib().parent_path()))
        in_lib.push_back(e.path().filename());
    // The library directory must hold this one name: a tree the installer had put beside it while
    // copying, and not removed, would show here.
    EXPECT_EQ(in_lib, std::vector<std::string>{"tarvex"});
    ASSERT_EQ(::stat((run.lib() / "bin" / "tarvex").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(run.lib() / "bin" / "tarvex"), tool_script);
    EXPECT_EQ(read_file(run.lib() / "share" / "data.bin"), noise(400 * 1024));
    ASSERT_TRUE(fs::is_symlink(run.link()));
    EXPECT_EQ(fs::read_symlink(run.link()), run.lib() / "bin" / "tarvex");
    EXPECT_FALSE(fs::exists(run.settings.temp_dir));

    // sudo got the password on standard input only.
    EXPECT_EQ(run.sudo_received(), test_password);
    auto argv = run.sudo_argv();
    // The script's name, then the user's LC_ALL when there is one.
    const char* lc_all = std::getenv("LC_ALL");
    ASSERT_EQ(argv.size(), lc_all ? 11u : 10u);
    // With -S sudo reads the password from standard input, -k makes it disregard a cached
    // authentication, and -p sets a prompt of a known form, on a line of its own, that can be told
    // apart from other output. The -- ends sudo's options before the shell.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8),
              (std::vector<std::string>{"-S", "-k", "-p", "Password:\n", "--", "/bin/bash", "-c"}));
    // The password comes in on standard input, so the script first points its own input at
    // /dev/null: its commands cannot read what may be left there.
    EXPECT_NE(argv[8].find("exec </dev/null"), std::string::npos);
    EXPECT_EQ(argv[9], "tarvex-install");
    if (lc_all) {
        // Sudo itself runs with LC_ALL=C, so the user's value cannot reach the script through that
        // variable and is handed over as an argument instead.
        EXPECT_EQ(argv[10], lc_all);
    }
}

TEST(InstallerRun, WithoutAnAnnouncedLengthThereIsNoDownloadProgress) {
    // Neither reply tells the size beforehand, so there is no total to take a percentage of. The
    // comparison uses recorded() and not steps(), since steps() leaves download percentages out
    // and would hide a stray one.
    for (auto length : {Length::None, Length::Chunked}) {
        InstallerRun run;
        run.serve(make_archive(release_entries()), length);
        EXPECT_EQ(run.run(), std::nullopt);
        EXPECT_TRUE(run.download_percents().empty());
        EXPECT_EQ(run.recorded(), successful(run, {}, "Verified: tarvex 1.2.3"));
    }
    // A length of 0 announced for an empty body: no progress either, and nothing to unpack.
    InstallerRun run;
    run.serve("");
    auto error = run.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Extraction failed: ")) << *error;
    EXPECT_TRUE(run.download_percents().empty());
}

TEST(InstallerRun, DownloadFailuresEndTheRunAfterTheFirstFourEvents) {
    // With exact set, error_prefix is the complete message. Otherwise just its start is compared,
    // because the rest is the wording of the failed connection or transfer.
    struct Case {
        const char* name;
        std::function<void(InstallerRun&)> arrange;
        std::string error_prefix;
        bool exact = false;
    };
    // The first case arranges nothing: the server has no answer for the archive's path and replies
    // 404. In the 503 case the expected message has the standard phrase for the code, not the
    // words "Try Later" or "busy" given to the reply.
    const std::vector<Case> cases = {
        {"404", [](InstallerRun&) {}, "Download failed: HTTP 404 Not Found", true},
        {"503",
         [](InstallerRun& r) {
             r.server.answer(InstallerRun::archive_path(), status_reply(503, "Try Later", "busy"));
         },
         "Download failed: HTTP 503 Service Unavailable", true},
        {"redirect to plain http",
         [](InstallerRun& r) {
             r.server.answer(InstallerRun::archive_path(),
                             redirect_reply(r.server.origin() + "/elsewhere"));
             // A good archive waits at the target of the redirect, so a run that followed it would
             // succeed and the test would notice. Without it, a failure at the target would look
             // the same as a refusal.
             r.server.answer("/elsewhere", ok_reply(make_archive(release_entries())));
         },
         "Download failed: "},
        {"nobody listening",
         [](InstallerRun& r) {
             // A port that was free a moment ago.
             CannedServer gone;
             // The server ends with this function, before the run starts, so the origin kept here
             // names a port where nothing listens any more.
             r.settings.release_origin = gone.origin();
         },
         "Download failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerRun run;
        c.arrange(run);
        auto error = run.run();
        ASSERT_TRUE(error);
        if (c.exact)
            EXPECT_EQ(*error, c.error_prefix);
        else
            EXPECT_TRUE(error->starts_with(c.error_prefix)) << *error;
        // The full record equals the opening, so neither a percentage nor "Download complete" was
        // sent, and the run did not go on to unpacking.
        EXPECT_EQ(run.recorded(), opening(run));
        EXPECT_FALSE(fs::exists(run.lib()));
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }
}

TEST(InstallerRun, ABodyCutShortIsADownloadError) {
    InstallerRun run;
    auto archive = make_archive(release_entries());
    // The reply announces more bytes than it sends. The failure therefore comes after a good
    // status, in the middle of the body, and has the start "Download error: " in place of
    // "Download failed: ".
    auto cut = ok_reply(archive.substr(0, 100 * 1024), Length::Overstated);
    run.server.answer(InstallerRun::archive_path(), cut);
    auto error = run.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Download error: ")) << *error;
    auto steps = run.steps();
    EXPECT_EQ(steps, opening(run));
    // Percentages were sent for the part that came, which is why the comparison above uses
    // steps(), where they are left out.
    EXPECT_FALSE(run.download_percents().empty());
    // The part that came is not kept.
    EXPECT_FALSE(fs::exists(run.settings.temp_dir));
}

TEST(InstallerRun, AWrongPasswordIsRefusedWithSudosLinesRelayed) {
    ASSERT_TRUE(locale_available(test_locale)) << test_locale << ": run scripts/install-deps";
    // The stand-in speaks the language its environment selects, from sudo's own catalogue;
    // the refusal is recognised whatever the user's.
    for (const auto& [name, variables] : user_locales()) {
        SCOPED_TRACE(name);
        InstallerRun run;
        run.serve(make_archive(release_entries()));
        run.accept_password("something else");
        std::optional<std::string> error;
        {
            // The variables are set for the run alone: the block ends before the checks, which
            // then work in the test's usual environment.
            LocaleVariables locale(variables);
            error = run.run();
        }
        EXPECT_EQ(error, "Incorrect password. Please try again.");
        auto expected = through_install(run);
        expected.push_back(output("Sorry, try again."));
        expected.push_back(output("sudo: 1 incorrect password attempt"));
        EXPECT_EQ(run.steps(), expected);
        auto environ = run.sudo_environ();
        // The count must be exactly one: an environment without the entry fails, and so does one
        // that carries it twice.
        EXPECT_EQ(std::count(environ.begin(), environ.end(), "LC_ALL=C"), 1);
        EXPECT_FALSE(fs::exists(run.lib()));
        // A failed run removes its temporary directory with the archive and what was unpacked.
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }
}

TEST(InstallerRun, PasswordsReachSudoUnchangedAndNowhereElse) {
    // Each text would be changed or misread by a different careless way of passing it on: shell
    // quoting and expansion, option parsing ("-k --"), printf directives, or an encoding other
    // than UTF-8. The empty one must arrive as empty, not be taken for a missing password.
    const std::vector<std::string> passwords = {
        "",
        "plain",
        "it's \"quoted\" with spaces",
        "$(touch /tmp/pwned) `id`; rm -rf / && echo | cat > x < y * ? [a] ~ # \\ \t end",
        "ünïcødé ☃ пароль",
        "-k --",
        "%s %n %u"};
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        InstallerRun run;
        run.serve(make_archive(release_entries()));
        run.accept_password(password);
        EXPECT_EQ(run.run(password), std::nullopt);
        EXPECT_EQ(run.sudo_received(), password);
        // An empty text is found at position 0 of every string, so the searches below would fail
        // for it without any leak. It is the one password here shorter than three bytes.
        if (password.size() < 3)
            continue;
        // The arguments are searched one by one. For "-k --" this matters: -k and -- are both
        // among sudo's arguments, but as two elements, so neither contains the password.
        for (const auto& arg : run.sudo_argv())
            EXPECT_EQ(arg.find(password), std::string::npos) << arg;
        for (const auto& var : run.sudo_environ())
            EXPECT_EQ(var.find(password), std::string::npos) << var;
        // The password is searched for as JSON writes it, with its quotes and escapes, since the
        // dumped event has a tab or a quotation mark in escaped form and the raw bytes would not
        // match.
        for (const auto& e : run.recorded())
            EXPECT_EQ(e.dump().find(json(password).dump()), std::string::npos) << e.dump();
    }
}

TEST(InstallerRun, OutputOfThePrivilegedRunIsRelayed) {
    struct Case {
        const char* name;
        std::string out, err;
        std::vector<json> relayed;
    };
    // The two streams are treated differently. Standard output becomes one event, trimmed at both
    // ends with inner line breaks kept; white space alone still gives an empty line, no output
    // gives none. Standard error is split: carriage returns, blank lines and lines starting with
    // the prompt go, the byte 0xff becomes U+FFFD, and a last line without a line break counts.
    // Standard output comes first.
    const std::vector<Case> cases = {
        {"white space only on standard output", " \n\t \n", "", {output("")}},
        {"standard output trimmed, one line",
         "\n  installed\nnothing else  \n",
         "",
         {output("installed\nnothing else")}},
        {"standard error by lines",
         "",
         "first\r\n\r\nsecond\nPassword: again\n\xff bad\nlast",
         {output("first"), output("second"), output("\xef\xbf\xbd bad"), output("last")}},
        {"both", "out\n", "err\n", {output("out"), output("err")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerRun run;
        run.serve(make_archive(release_entries()));
        if (!c.out.empty())
            write_file(run.sudo_dir / "say", c.out);
        if (!c.err.empty())
            write_file(run.sudo_dir / "say-err", c.err);
        EXPECT_EQ(run.run(), std::nullopt);
        EXPECT_EQ(run.steps(), successful(run, c.relayed, "Verified: tarvex 1.2.3"));
    }
}

TEST(InstallerRun, AFailingStepOfTheScriptIsAnInstallFailure) {
    ASSERT_TRUE(locale_available(test_locale)) << test_locale << ": run scripts/install-deps";
    // Only sudo is held to English: the script's commands speak the user's language.
    for (const auto& [name, variables] : user_locales()) {
        SCOPED_TRACE(name);
        InstallerRun run;
        run.serve(make_archive(release_entries()));
        // The library directory cannot be made where a file stands.
        fs::create_directories(run.settings.prefix);
        // The prefix is a real directory but its lib is a plain file, so the script's mkdir is the
        // command that fails, before anything has been copied.
        write_file(run.settings.prefix / "lib", "");
        std::optional<std::string> error;
        {
            LocaleVariables locale(variables);
            error = run.run();
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("Install failed: mkdir: ")) << *error;
        // The entry without variables is the one where mkdir is expected to speak English; with
        // the others it must speak German, which shows that the LC_ALL=C given to sudo did not
        // carry over to the script's commands.
        const bool english = variables.empty();
        EXPECT_EQ(error->find(english ? "cannot create directory" : "kann nicht angelegt werden") !=
                      std::string::npos,
                  true)
            << *error;
        EXPECT_EQ(error->find("Password:"), std::string::npos) << *error;
        auto steps = run.steps();
        auto expected = through_install(run);
        // One event more than the expected steps: the single line mkdir printed. The check below
        // ties the two together, as the error is that very line behind "Install failed: ".
        ASSERT_EQ(steps.size(), expected.size() + 1);
        EXPECT_EQ(std::vector<json>(steps.begin(), steps.end() - 1), expected);
        EXPECT_EQ("Install failed: " + steps.back()["payload"]["line"].get<std::string>(), *error);
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }
}

// The events of a run refused while unpacking: up to "Extracting tarball...", no further.
std::vector<json> through_extracting(const InstallerRun& run) {
    // Gives the opening, then the end of the download and the two events that announce unpacking.
    // A run that equals this list sent nothing about installing.
    auto expected = opening(run);
    for (auto e : {output("Download complete"), progress(72, "Extracting..."),
                   output("Extracting tarball...")})
        expected.push_back(e);
    return expected;
}

TEST(InstallerRun, ABadArchiveIsRefusedWhileUnpackingAndTheInstallationStays) {
    // Element 2 of the release's entries is the tool, tarvex/bin/tarvex. The index depends on the
    // order in which release_entries() lists them, so a new entry before it would change the mode
    // of something else.
    auto with_tool_mode = [](int mode) {
        auto entries = release_entries();
        entries[2].mode = mode;
        return make_archive(entries);
    };
    struct Case {
        const char* name;
        std::string archive;
        std::string error;
    };
    // The error is the end of the message. The cases go from the shape of the tree, through the
    // tool's type and mode and the links, to data that is no gzip at all; each archive but the
    // last two unpacks, so the refusal must come from looking at the result.
    const std::vector<Case> cases = {
        {"no tarvex directory",
         make_archive({{"other/", 'd', "", 0755}, {"other/file", 'f', "x", 0644}}),
         "the archive has no directory tarvex"},
        {"tarvex a plain file", make_archive({{"tarvex", 'f', tool_script, 0755}}),
         "tarvex in the archive is not a directory"},
        {"tarvex a link to a directory",
         make_archive({{"real/", 'd', "", 0755},
                       {"real/bin/", 'd', "", 0755},
                       {"real/bin/tarvex", 'f', tool_script, 0755},
                       {"tarvex", 'l', "real"}}),
         "tarvex in the archive is not a directory"},
        {"no bin/tarvex",
         make_archive({{"tarvex/", 'd', "", 0755}, {"tarvex/bin/", 'd', "", 0755}}),
         "the archive has no file tarvex/bin/tarvex"},
        {"bin/tarvex a directory",
         make_archive({{"tarvex/", 'd', "", 0755}, {"tarvex/bin/tarvex/", 'd', "", 0755}}),
         "tarvex/bin/tarvex in the archive is not a regular file"},
        {"bin/tarvex not executable", with_tool_mode(0644),
         "tarvex/bin/tarvex in the archive is not executable"},
        // Only tarvex/ is copied: links are judged by where they lead from there.
        {"the tool a link out of the tarvex directory",
         make_archive({{"tarvex/", 'd', "", 0755},
                       {"tarvex/bin/", 'd', "", 0755},
                       {"sibling/", 'd', "", 0755},
                       {"sibling/tarvex", 'f', tool_script, 0755},
                       {"tarvex/bin/tarvex", 'l', "../../sibling/tarvex"}}),
         "Link bin/tarvex points outside the tarvex directory"},
        {"another link out of the tarvex directory",
         [] {
             auto entries = release_entries();
             // From tarvex/share the first .. leads to tarvex and the second to the directory
             // around it, where the downloaded archive lies during a run. The target exists then,
             // so the link is refused for where it leads and not for being broken.
             entries.push_back({"tarvex/share/archive", 'l', "../../tarvex.tar.gz"});
             return make_archive(entries);
         }(),
         "Link share/archive points outside the tarvex directory"},
        {"links that lead out together",
         [] {
             auto entries = release_entries();
             entries.push_back({"tarvex/share/up", 'l', ".."});
             // Read as text, share/up/../sibling is share/sibling, which is inside. Followed for
             // real, up leads to tarvex itself and the next .. to its parent, so the link ends
             // outside. The check has to resolve links step by step to see this.
             entries.push_back({"tarvex/share/out", 'l', "up/../sibling"});
             return make_archive(entries);
         }(),
         "points outside the tarvex directory"},
        {"a plain tar without gzip", make_archive(release_entries(), false),
         "not gzip-compressed data"},
        {"zero bytes", std::string(4 * 1024 * 1024, '\0'), "not gzip-compressed data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerRun run;
        run.serve(c.archive);
        // A working installation from before.
        fs::create_directories(run.lib() / "bin");
        fs::create_directories(run.link().parent_path());
        write_file(run.lib() / "bin" / "tarvex", tool_script);
        fs::create_symlink(run.lib() / "bin" / "tarvex", run.link());

        auto error = run.run();
        ASSERT_TRUE(error);
        // The start names the step that failed and the end the reason. For the pair of links the
        // expected end leaves out the link's name, so either of them may be the one reported.
        EXPECT_TRUE(error->starts_with("Extraction failed: ") && error->ends_with(c.error))
            << *error;
        EXPECT_EQ(run.steps(), through_extracting(run));
        EXPECT_FALSE(fs::exists(run.sudo_dir / "argv"));
        EXPECT_EQ(read_file(run.lib() / "bin" / "tarvex"), tool_script);
        EXPECT_EQ(fs::read_symlink(run.link()), run.lib() / "bin" / "tarvex");
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }
}

TEST(InstallerRun, AnArchiveThatLeadsOutsideIsRefusedBeforeSudo) {
    InstallerRun run;
    // This is where ../outside.txt would land if the entry were written relative to the directory
    // the archive is unpacked in. The rest of the archive is a usable tool, so that entry alone is
    // the reason for the refusal.
    const fs::path outside = run.root.path() / "outside.txt";
    run.serve(make_archive({{"tarvex/", 'd', "", 0755},
                            {"tarvex/bin/tarvex", 'f', tool_script, 0755},
                            {"../outside.txt", 'f', "escaped", 0644}}));
    auto error = run.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Extraction failed: ")) << *error;
    EXPECT_EQ(run.steps(), through_extracting(run));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(run.sudo_dir / "argv"));
    EXPECT_FALSE(fs::exists(run.settings.temp_dir));
}

TEST(InstallerRun, NotAnArchiveIsAnExtractionFailure) {
    InstallerRun run;
    run.serve(noise(50 * 1024));
    auto error = run.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Extraction failed: ")) << *error;
}

TEST(InstallerRun, LinksWithinTheToolDirectoryAreInstalled) {
    InstallerRun run;
    // The tool is a link that goes from bin up to tarvex and down into libexec. The link self
    // leaves tarvex by .. and comes straight back to it, which is allowed: what counts is where a
    // link ends, not that it passes the border.
    run.serve(make_archive({{"tarvex/", 'd', "", 0755},
                            {"tarvex/bin/", 'd', "", 0755},
                            {"tarvex/libexec/", 'd', "", 0755},
                            {"tarvex/libexec/tarvex-real", 'f', tool_script, 0755},
                            {"tarvex/bin/tarvex", 'l', "../libexec/tarvex-real"},
                            {"tarvex/self", 'l', "../tarvex"}}));
    EXPECT_EQ(run.run(), std::nullopt);
    EXPECT_EQ(run.steps(), successful(run, {}, "Verified: tarvex 1.2.3"));
    // The link keeps its relative text. Had it been rewritten to where it pointed while unpacked,
    // it would lead into the temporary directory, which is gone after the run.
    EXPECT_EQ(fs::read_symlink(run.lib() / "bin" / "tarvex"), "../libexec/tarvex-real");
    EXPECT_EQ(read_file(run.link()), tool_script);
}

TEST(InstallerRun, VerificationOnlyChangesItsLine) {
    const std::string warning =
        "Warning: could not verify binary, but install may still have succeeded";
    struct Case {
        const char* name;
        std::string script;
        int mode;
        std::string line;
    };
    // The version line is what the tool printed, trimmed at both ends, and may be empty. A status
    // other than 0 makes its output worthless, so "1.0" is not shown, and a script whose
    // interpreter is missing cannot be started at all. In each case the run itself still succeeds.
    const std::vector<Case> cases = {
        {"prints its version", "#!/bin/sh\nprintf '  v9.9.9 \\n\\n'\n", 0755, "Verified: v9.9.9"},
        {"prints white space", "#!/bin/sh\nprintf ' \\n'\n", 0755, "Verified: "},
        {"exits 3", "#!/bin/sh\necho 1.0\nexit 3\n", 0755, warning},
        {"cannot start", "#!/no/such/interpreter\n", 0755, warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerRun run;
        auto entries = release_entries(c.script);
        entries[2].mode = c.mode;
        run.serve(make_archive(entries));
        EXPECT_EQ(run.run(), std::nullopt);
        EXPECT_EQ(run.steps(), successful(run, {}, c.line));
    }
}

TEST(InstallerRun, LeftoversAndAnEarlierInstallationAreReplaced) {
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    // A failed run's directory, open to everyone, and an older installation.
    fs::create_directories(run.settings.temp_dir / "tarvex" / "bin");
    // If the new archive were unpacked over this leftover tree, the stale file would be copied
    // along into the installation, which the check on lib() below would find.
    write_file(run.settings.temp_dir / "tarvex" / "stale", "old");
    write_file(run.settings.temp_dir / "tarvex.tar.gz", "partial");
    fs::permissions(run.settings.temp_dir, fs::perms::all);
    fs::create_directories(run.lib() / "bin");
    fs::create_directories(run.link().parent_path());
    write_file(run.lib() / "old-version", "1");
    write_file(run.link(), "not a link");

    bool created_owner_only = false;
    auto sink = run.sink();
    app::Password password(test_password);
    // run_install is called directly, not through run(), so that the callback can look at the
    // temporary directory in the middle of the run. It still passes each event on to the sink,
    // which steps() reads later.
    auto outcome = app::run_install(
        run.settings, password, [&](const std::string& event, const json& payload) {
            struct stat info;
            // Events without a percentage count as 0 and are passed over. At 2 percent the
            // directory must be empty and of mode 0700, although it was left full and open to
            // everyone: it was made anew before the download. The flag starts as false, so a
            // missing event fails the test too.
            if (payload.value("percent", 0) == 2 &&
                ::stat(run.settings.temp_dir.c_str(), &info) == 0)
                created_owner_only =
                    (info.st_mode & 0777) == 0700 && fs::is_empty(run.settings.temp_dir);
            sink(event, payload);
        });
    EXPECT_EQ(failure_text(outcome), std::nullopt);
    EXPECT_TRUE(created_owner_only);
    EXPECT_FALSE(fs::exists(run.lib() / "stale"));
    EXPECT_FALSE(fs::exists(run.lib() / "old-version"));
    EXPECT_TRUE(fs::is_symlink(run.link()));
    EXPECT_EQ(fs::read_symlink(run.link()), run.lib() / "bin" / "tarvex");
    EXPECT_EQ(run.steps(), successful(run, {}, "Verified: tarvex 1.2.3"));
}

TEST(InstallerRun, ATemporaryDirectoryThatCannotBeMadeFailsBeforeAnyEvent) {
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    write_file(run.root.path() / "a-file", "");
    // The parent is a plain file, so making the directory fails with "Not a directory", even for
    // root, whom file modes would not stop.
    run.settings.temp_dir = run.root.path() / "a-file" / "tarvex-install";
    EXPECT_EQ(run.run(), "Failed to create temp dir: Not a directory");
    EXPECT_TRUE(run.recorded().empty());
    EXPECT_TRUE(run.server.requested().empty());
}

TEST(InstallerRun, SudoThatCannotStartFailsTheRun) {
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    run.settings.sudo = run.root.path() / "no-such-sudo";
    auto error = run.run();
    ASSERT_TRUE(error);
    // This start differs from "Install failed: ", which is for a script that ran and failed. The
    // steps still reach the privileged one, since they are announced before sudo is started.
    EXPECT_TRUE(error->starts_with("Failed to run install: ")) << *error;
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    EXPECT_EQ(run.steps(), through_install(run));
}

TEST(InstallerRun, ASecondRunWhileOneRunsIsRefusedAtOnce) {
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    // The server keeps back its answer until release(), so the first run stays in its download for
    // as long as the second is tried, whatever the machine's speed.
    run.server.hold(InstallerRun::archive_path());
    std::promise<std::optional<std::string>> first;
    app::start_install(run.settings, std::make_unique<app::Password>(test_password), run.sink(),
                       [&](platform::Status s) { first.set_value(failure_text(s)); });
    // Waiting for the request makes sure that the first run has really got to the server before
    // the second is started.
    ASSERT_TRUE(eventually([&] { return run.server.requested().size() == 1; }));

    std::vector<json> second_events;
    // The outer optional tells whether the callback has come, the inner one whether the run
    // failed: an outer value holding nullopt would be a success.
    std::optional<std::optional<std::string>> second;
    app::start_install(
        run.settings, std::make_unique<app::Password>(test_password),
        [&](const std::string& event, const json&) { second_events.push_back(event); },
        [&](platform::Status s) { second = failure_text(s); });
    ASSERT_TRUE(second.has_value()); // answered before start_install returned
    EXPECT_EQ(*second, std::string(app::install_running_error));
    EXPECT_TRUE(second_events.empty());

    run.server.release(InstallerRun::archive_path());
    auto outcome = first.get_future();
    // The limit turns a run that never ends into a failed test; without it get() would wait
    // forever.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::nullopt);
    EXPECT_EQ(run.steps(), successful(run, {}, "Verified: tarvex 1.2.3"));

    // Free again once the first has finished.
    std::promise<std::optional<std::string>> third;
    app::start_install(
        run.settings, std::make_unique<app::Password>(test_password),
        [](const std::string&, const json&) {},
        [&](platform::Status s) { third.set_value(failure_text(s)); });
    auto again = third.get_future();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(again.get(), std::nullopt);
}

// A user of its own with a random password, so that the real sudo has someone to refuse;
// removed again with what sudo kept of it.
class TestUser {
  public:
    // The process id in the name keeps test processes that run side by side apart. A user left by
    // an earlier process with the same id is removed first, and it does not matter when there is
    // none. The account gets no home directory and no login shell, as run_as starts the program
    // directly.
    TestUser() : name_("tarvex-test-" + std::to_string(::getpid())) {
        password_ = platform::generate_secret();
        std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
        if (std::system(("useradd -M -N -s /usr/sbin/nologin " + name_).c_str()) != 0)
            throw std::runtime_error("useradd failed");
        FILE* chpasswd = ::popen("chpasswd", "w");
        std::fprintf(chpasswd, "%s:%s\n", name_.c_str(), password_.c_str());
        if (!chpasswd || ::pclose(chpasswd) != 0)
            throw std::runtime_error("chpasswd failed");
        const passwd* entry = ::getpwnam(name_.c_str());
        if (!entry)
            throw std::runtime_error("the new user is unknown");
        // getpwnam returns a pointer to storage that a later call may overwrite, so the ids are
        // copied out at once.
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~TestUser() {
        std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
        std::error_code ec;
        fs::remove("/var/lib/sudo/lectured/" + name_, ec);
    }
    // A copy would delete the account in its own destructor while the first object still uses it.
    TestUser(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

  private:
    std::string name_, password_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Runs program as the user with exactly env, input on its standard input, and gives what it
// printed (standard error too) once it has ended; empty after a minute, when it is killed.
std::string run_as(const TestUser& user, const std::string& program,
                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input) {
    int in[2], out[2];
    // The pipe ends close on exec, but the copies dup2 makes in the child do not. The program thus
    // keeps just 0, 1 and 2, and the reader sees the end of output once their holders are gone.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    // The pointer arrays for execve point into these strings, so the vectors must not change once
    // the pointers are taken. Everything is built before fork, which leaves the child with system
    // calls only.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The order matters: dropping the supplementary groups and changing the group need root,
        // which setuid gives up for good, so setuid comes after them. The child leaves through
        // _exit, so that it does not run the test program's own exit handlers.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 ||
            ::setuid(user.uid()) != 0 || ::chdir("/") != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // A child that ended at once (exec failed) shows in what it printed, not as our SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // The input is written in one go before anything is read, which suits a short one such as a
    // password line that fits into the pipe. Closing the end afterwards gives the program its end
    // of input.
    const bool written =
        ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(in[1]);
    std::string printed;
    // The minute is for the whole run, not for each read: the time left is worked out anew in
    // every turn, so a program that prints a little now and then is still stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        // Once no time is left, poll is not called and 0 stands for its timeout, because a
        // negative value would make poll wait without limit.
        int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            ::kill(pid, SIGKILL);
            printed.clear();
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return written ? printed : "the child took no input: " + printed;
}

// With NoNewPrivs at 1 the kernel ignores set-user-ID bits on exec, and children inherit this, so
// sudo could not become root. A line ending in 0 holds no 1 and gives true; without such a line
// gaining privileges is taken to be possible.
bool privileges_can_be_gained() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("NoNewPrivs:"))
            return line.find('1') == std::string::npos;
    return true;
}

// Lets the user run anything as root through sudo with its password, for as long as it
// lives. Checked by visudo before it is put in place: a broken file would stop sudo for all.
class SudoersEntry {
  public:
    explicit SudoersEntry(const TestUser& user) : path_("/etc/sudoers.d/" + user.name()) {
        // Drafted beside its place, so the rename never crosses file systems; sudo skips
        // names with a dot, so the draft is never read as an entry.
        const fs::path draft = path_.string() + ".draft";
        write_file(draft, user.name() + " ALL=(root) ALL\n");
        fs::permissions(draft, fs::perms(0440));
        if (std::system(("visudo -cqf " + draft.string()).c_str()) != 0) {
            // When a constructor throws, the destructor does not run, so the draft has to be
            // removed here.
            fs::remove(draft);
            throw std::runtime_error("visudo refused the sudoers entry");
        }
        // The rename puts the checked file in place in one step: sudo sees either no entry or the
        // complete one, already with its mode of 0440.
        fs::rename(draft, path_);
    }
    ~SudoersEntry() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    SudoersEntry(const SudoersEntry&) = delete;

  private:
    fs::path path_;
};

// A run through the real sudo as the user, in German: its events without the download
// progress, its result, and everything it printed.
struct RealSudoRun {
    std::vector<json> events;
    // Without a value the program printed no result that could be read; a JSON null is a success
    // and a string is the error.
    std::optional<json> result;
    std::string printed;
};

RealSudoRun run_through_real_sudo(InstallerRun& run, const TestUser& user,
                                  const std::string& password) {
    // The run's files are the user's, its program a copy the user can reach.
    const fs::path program = run.root.path() / "install-run";
    fs::copy_file(TARVEX_INSTALL_RUN_BINARY, program);
    fs::permissions(program, fs::perms(0755));
    // Just the directory changes hands, so that the user can make the temporary directory in it.
    // The program stays root's, and its mode of 0755 is enough for the user to run it.
    if (::chown(run.root.path().c_str(), user.uid(), user.gid()) != 0)
        throw std::runtime_error("chown failed");
    RealSudoRun out;
    // The environment is exactly this one, with the German locale in LANG and no LC_ALL, so the
    // language sudo speaks depends on what the installer sets for it. The password is the first
    // line of standard input.
    out.printed = run_as(user, program.string(),
                         {run.settings.release_origin, "/usr/bin/sudo",
                          run.settings.prefix.string(), run.settings.temp_dir.string()},
                         {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", "LANG=" + test_locale},
                         password + "\n");
    auto parsed = parse_separate_run(out.printed);
    out.events = std::move(parsed.events);
    out.result = std::move(parsed.result);
    return out;
}

// The real sudo, as a user who is not root and whose language is not English, refuses in
// English so the refusal is recognised, and installs as root once the user is admitted.
TEST(InstallerRun, TheRealSudoIsReadInEnglishForAUserOfAnotherLanguage) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes a user of its own, which needs root";
    // What the machine does not permit skips the test, while a missing package or locale below
    // fails it, since the script named there can install those.
    if (!privileges_can_be_gained())
        GTEST_SKIP() << "sudo cannot gain privileges here (no_new_privs)";
    ASSERT_TRUE(fs::exists("/usr/bin/sudo")) << "sudo: run scripts/install-deps";
    ASSERT_TRUE(locale_available(test_locale)) << test_locale << ": run scripts/install-deps";
    TestUser user;

    struct Case {
        const char* name;
        std::string password;
        std::string error_part;
        std::string relayed;
    };
    const std::vector<Case> cases = {
        {"a wrong password", "not " + user.password(), "Incorrect password. Please try again.",
         "Sorry, try again."},
        // The password was taken; the user may not install.
        {"the right password of a user sudo does not admit", user.password(),
         "Install failed: " + user.name() + " is not in the sudoers file",
         user.name() + " is not in the sudoers file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerRun run;
        run.serve(make_archive(release_entries()));
        auto got = run_through_real_sudo(run, user, c.password);
        ASSERT_TRUE(got.result) << got.printed;
        ASSERT_TRUE(got.result->is_string()) << got.printed;
        EXPECT_TRUE(got.result->get<std::string>().starts_with(c.error_part)) << *got.result;

        auto expected = through_install(run);
        // The lengths are checked first, because the ranges below would run past the end of a
        // shorter list.
        ASSERT_GE(got.events.size(), expected.size()) << got.printed;
        EXPECT_EQ(std::vector<json>(got.events.begin(), got.events.begin() + expected.size()),
                  expected);
        std::vector<json> relayed(got.events.begin() + expected.size(), got.events.end());
        // The line is searched for and not compared by position, as the real sudo may print other
        // lines around it.
        EXPECT_NE(std::find(relayed.begin(), relayed.end(), output(c.relayed)), relayed.end())
            << got.printed;
        for (const auto& e : relayed)
            EXPECT_EQ(e["event"], "install://output") << e.dump();
        EXPECT_EQ(got.printed.find(c.password), std::string::npos);
        EXPECT_FALSE(fs::exists(run.lib()));
        EXPECT_FALSE(fs::exists(run.settings.temp_dir));
    }

    SCOPED_TRACE("the right password of an admitted user");
    // Declared after the user, so it is destroyed first: the sudoers entry is gone before the
    // account it names. The refusals above had to run before it exists.
    SudoersEntry admitted(user);
    InstallerRun run;
    run.serve(make_archive(release_entries()));
    auto got = run_through_real_sudo(run, user, user.password());
    ASSERT_TRUE(got.result) << got.printed;
    EXPECT_TRUE(got.result->is_null()) << got.printed;
    ASSERT_FALSE(got.events.empty()) << got.printed;
    EXPECT_EQ(got.events.back(), done());
    EXPECT_NE(std::find(got.events.begin(), got.events.end(), output("Verified: tarvex 1.2.3")),
              got.events.end())
        << got.printed;
    struct stat info;
    ASSERT_EQ(::stat((run.lib() / "bin" / "tarvex").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u); // copied by root
    EXPECT_EQ(fs::read_symlink(run.link()), run.lib() / "bin" / "tarvex");
    EXPECT_EQ(got.printed.find(user.password()), std::string::npos);
}

} // namespace
} // namespace tarvex::test
