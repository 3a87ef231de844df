// The updater and check_for_updates against a local stand-in for the update endpoint, with
// keys and signatures made by minisign and a target file standing in for the installed
// executable.
#include "app/self_update.hpp"
#include "platform/runtime.hpp"
#include "shell/updater/updater.hpp"
#include "support/canned_server.hpp"
#include "support/failure_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stdexcept>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The endpoint in settings() and the answers of publish_manifest() both use this path. The
// redirect test also depends on its directory: "../stable/latest.json" seen from
// /channels/moved/latest.json resolves to exactly this.
const std::string manifest_path = "/channels/stable/latest.json";

#if defined(__x86_64__)
// Serves both as the key of the manifest's platforms entry and as the last word of the trusted
// comment, so it must equal the name the updater gives its own platform. The UpdaterSettings tests
// compare it with made->platform. A build for anything but x86_64 takes the aarch64 name.
const std::string this_platform = "linux-x86_64";
#else
const std::string this_platform = "linux-aarch64";
#endif

// The trusted comment a release is signed with, as the README's signing command writes it.
std::string release_comment(const std::string& version,
                            const std::string& platform = this_platform) {
    // For version 0.6.0 on x86_64 this gives "tarvex-desktop 0.6.0 linux-x86_64". The updater
    // compares the text exactly, so the order of the words and the single spaces matter.
    return "tarvex-desktop " + version + " " + platform;
}

// Turns a coroutine with a result into one without, which is what co_spawn with detached needs,
// and hands the result over through the promise.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op,
                                    std::shared_ptr<std::promise<T>> promise) {
    // The promise is a shared_ptr taken by value, so it lives in the coroutine frame and is still
    // valid here if await() has already given up and returned.
    promise->set_value(co_await std::move(op));
}

// Runs the coroutine on the runtime and waits for its result.
template <class T> T await(boost::asio::awaitable<T> op) {
    // Owned jointly with the spawned coroutine: after a timeout this function leaves while the
    // operation may still be running.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The calling thread blocks below until the result is there, so the coroutine has to run on
    // another thread. Calling await() from a thread the runtime needs for that work would stall
    // it.
    boost::asio::co_spawn(platform::runtime_executor(), fulfil(std::move(op), promise),
                          boost::asio::detached);
    // The limit turns an operation that hangs into a failed test with a message, instead of a test
    // run that never ends.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        throw std::runtime_error("the updater did not finish");
    return future.get();
}

// Records what check_for_updates emits, in order. Events are appended by the coroutine on the
// runtime while the test reads on its own thread, hence the mutex in the emitter and in the
// readers.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> seen;

    app::EmitEvent emitter() {
        // The callback keeps a bare pointer to this object, so the Events must outlive the check
        // that uses it. The tests declare it before run_check, which waits for the check to end.
        return [this](const std::string& event, const json& payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(event, payload);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : seen)
            out.push_back(name);
        return out;
    }
    std::vector<int> percents() {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        // Other events carry no "percent", and at() would throw on them, so the name is tested
        // first.
        for (const auto& [name, payload] : seen)
            if (name == "update://progress")
                out.push_back(payload.at("percent").get<int>());
        return out;
    }
    bool contains(const std::string& name) {
        // names() takes the lock itself and returns a copy. The mutex is not recursive, so this
        // method must not hold it while calling.
        auto all = names();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
};

// The order of a directory iterator is unspecified, so the names are sorted to make the result
// comparable with a fixed list.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path make_temp_dir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/tarvex-updater-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("cannot make a temporary directory");
    return name;
}

// The endpoint and the packages are served over TLS, with a certificate this test makes and
// the updater trusts through SSL_CERT_FILE, as any OpenSSL client does.
class Updater : public ::testing::Test {
  protected:
    // The steps depend on each other: the directories come before the key and the target, the key
    // and package file before the signature, and the signature before publish(), which embeds it
    // in the manifest. The certificate variable is set before the updater makes its first
    // connection.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", certificate.certificate_file.c_str(), 1);
        fs::create_directory(dir / "keys");
        fs::create_directory(dir / "app");
        key = make_minisign_key(dir / "keys", "release");
        target = dir / "app" / "tarvex-desktop";
        fs::copy_file("/bin/true", target);
        // 0750 differs from the usual 0755 of a program, so the install test can tell kept
        // permissions from default ones.
        fs::permissions(target, fs::perms(0750));
        original = read_file(target);
        // The new version: another real program, so the installed file can be run.
        package_file = dir / "keys" / "package";
        fs::copy_file("/bin/echo", package_file);
        package = read_file(package_file);
        // The signature names version 0.6.0. A manifest for another version still passes the
        // version check with it, but installing would need a signature with a matching comment, as
        // signed_as() makes below.
        signature = minisign_sign(key, package_file, release_comment("0.6.0"));
        publish("0.6.0");
        // The body goes out in eight pieces so that the download can report progress along the way
        // and not just once at the end.
        server.answer("/pkg", {.body = package, .pieces = 8});
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::chmod((dir / "app").c_str(), 0755);
        // TargetDirectoryNotWritable takes the write permission from the app directory. Without
        // the chmod above, an ordinary user could not delete the file in it and remove_all would
        // throw.
        fs::remove_all(dir);
    }

    // Built anew on each call from the current target and key, so a test can reassign either one
    // first and the next updater() picks up the change.
    json settings() const {
        return {{"endpoints", {server.url(manifest_path)}},
                {"pubkey", key.pubkey_setting()},
                {"target", target.string()}};
    }
    // The running version is fixed at 0.5.0, and the versions the tests publish count as newer or
    // not in relation to it.
    shell::Updater updater() const {
        auto made = shell::make_updater(settings(), "0.5.0", "tarvex-desktop");
        EXPECT_TRUE(made) << made.error();
        return *made;
    }
    // The second platform entry has an address that cannot be fetched and an empty signature.
    // Installing still has to succeed with it there, so an entry for a foreign platform must not
    // get in the way.
    json manifest(const std::string& version) const {
        return {{"version", version},
                {"notes", "Faster terminals"},
                {"pub_date", "2025-02-01T10:00:00Z"},
                {"platforms",
                 {{this_platform, {{"url", server.url("/pkg")}, {"signature", base64(signature)}}},
                  {"linux-riscv64", {{"url", "https://example.invalid/x"}, {"signature", ""}}}}}};
    }
    // Answering a path again replaces its earlier answer. The tests rely on this to swap the
    // manifest that SetUp published.
    void publish_manifest(const json& m) { server.answer(manifest_path, {.body = m.dump()}); }
    void publish(const std::string& version) { publish_manifest(manifest(version)); }

    // The failure's text, nullopt when the check succeeded.
    std::optional<std::string> run_check(Events& events) {
        // Goes through the whole sequence of check, download, verification and installation, with
        // an updater made from the settings as they are at this moment.
        return failure_text(await(app::check_for_updates(updater(), events.emitter())));
    }
    // Compares the directory as well as the content: the updater writes its new file beside the
    // target, so a leftover from a failed update would show up as a second name.
    void expect_untouched() {
        EXPECT_EQ(read_file(target), original);
        EXPECT_EQ(listing(dir / "app"), std::vector<std::string>{"tarvex-desktop"});
    }

    // Members are initialized in the order they are declared, and the order matters here: the
    // certificate is made inside dir, and the server is started with the certificate.
    fs::path dir = make_temp_dir();
    TestCertificate certificate = make_test_certificate(dir.string(), "IP:127.0.0.1");
    CannedServer server{certificate};
    fs::path target, package_file;
    std::string original, package, signature;
    MinisignKey key;
};

// The versions follow semantic version precedence against 0.5.0: the same version, an older one, a
// pre-release that ranks below its release, build metadata that does not count, and a much older
// one.
TEST_F(Updater, NoNewerVersionResolvesWithoutEvents) {
    for (const char* version : {"0.5.0", "0.4.9", "0.5.0-rc.1", "0.5.0+build.9", "0.0.1"}) {
        publish(version);
        Events events;
        EXPECT_EQ(run_check(events), std::nullopt) << version;
        EXPECT_TRUE(events.names().empty()) << version;
        // Asks the lower-level check too. The outer result says that the check worked, and the
        // empty inner value says that there is nothing to install.
        auto found = await(shell::check_update(updater()));
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found) << version;
    }
    EXPECT_EQ(server.hits("/pkg"), 0);
    expect_untouched();
}

// A pre-release of a later version still ranks above 0.5.0, so 0.5.1-beta.2 is offered.
TEST_F(Updater, CheckReadsTheManifest) {
    publish("0.5.1-beta.2");
    auto found = await(shell::check_update(updater()));
    ASSERT_TRUE(found) << found.error();
    // There are two layers to unwrap: the first assertion rules out a failed check, this one rules
    // out "no update". Only then may **found be read.
    ASSERT_TRUE(*found);
    const shell::Update& update = **found;
    EXPECT_EQ(update.version, "0.5.1-beta.2");
    EXPECT_EQ(update.current_version, "0.5.0");
    EXPECT_EQ(update.notes, "Faster terminals");
    EXPECT_EQ(update.date, "2025-02-01T10:00:00Z");
    EXPECT_EQ(update.url, server.url("/pkg"));
    EXPECT_EQ(update.kind, shell::InstallKind::Executable);
}

TEST_F(Updater, InstallsANewerVersionWithProgress) {
    Events events;
    EXPECT_EQ(run_check(events), std::nullopt);

    auto names = events.names();
    // The smallest complete run is one "available", one progress event and one "ready". The
    // subtraction of 2 below counts on the first and last being there.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "update://available");
    // Reads seen without the lock, which works because run_check has returned and the check that
    // emitted the events is over.
    EXPECT_EQ(events.seen.front().second, (json{{"version", "0.6.0"}}));
    EXPECT_EQ(names.back(), "update://ready");
    EXPECT_EQ(events.seen.back().second, json::object());
    auto percents = events.percents();
    EXPECT_EQ(percents.size(), names.size() - 2) << "one progress event per chunk";
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // The server states the package's length here, so the last chunk brings the count to the full
    // size and the percentage to 100.
    EXPECT_EQ(percents.back(), 100);

    // Replaced whole, with the old permissions, and it runs.
    EXPECT_EQ(read_file(target), package);
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions together with the
    // setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(listing(dir / "app"), std::vector<std::string>{"tarvex-desktop"});
    // The package is a copy of /bin/echo, so running the replaced target prints its argument,
    // which the former /bin/true would not.
    Process run(target.string(), {"installed"}, {});
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(run.out(), "installed\n");

    // The running version is still the old one, so the same update is found again.
    Events again;
    EXPECT_EQ(run_check(again), std::nullopt);
    EXPECT_TRUE(again.contains("update://ready"));
    // One download for each of the two checks: the second fetches the package again even though
    // the target already holds the same bytes.
    EXPECT_EQ(server.hits("/pkg"), 2);
}

// The README's signing commands, run as they stand with a key pair of the README's names,
// sign a release that this updater installs.
TEST_F(Updater, TheReadmesSigningCommandsMakeAnInstallableRelease) {
    // The commands put linux-x86_64 into the trusted comment, so on another platform the updater
    // would refuse the signature.
    if (this_platform != "linux-x86_64")
        GTEST_SKIP() << "the README signs the linux-x86_64 package";
    std::string readme = read_file(fs::path(TARVEX_SOURCE_DIR) / "README.md");
    // Takes the first sh block after this phrase. Rewording the phrase or putting another sh block
    // before the commands changes what gets run.
    auto section = readme.find("To sign a release");
    ASSERT_NE(section, std::string::npos);
    auto start = readme.find("```sh\n", section);
    ASSERT_NE(start, std::string::npos);
    // Skips the opening fence: three backticks, "sh" and the newline are six characters.
    start += 6;
    auto end = readme.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string commands = readme.substr(start, end - start);
    // Ties the README to release_comment(), so a change of the comment's format on one side alone
    // fails here with the commands printed.
    EXPECT_NE(commands.find("-t \"" + release_comment("0.6.0") + "\""), std::string::npos)
        << commands;

    fs::path release = dir / "release";
    fs::create_directory(release);
    // -G makes a key pair and -W leaves the secret key without a password, so neither this step
    // nor the signing waits for input.
    Process made("/usr/bin/minisign",
                 {"-G", "-W", "-p", (release / "tarvex-updater.pub").string(), "-s",
                  (release / "tarvex-updater.key").string()},
                 {});
    ASSERT_EQ(made.wait(std::chrono::seconds(60)), 0) << made.err();
    fs::copy_file(package_file, release / "tarvex-desktop-0.6.0-x86_64.AppImage");
    // The word "sign" becomes $0, the directory $1 and the commands $2, so neither needs quoting
    // inside the script. With -e a failing command ends the shell with an error, and with -u so
    // does an unset variable.
    Process sign("/bin/bash",
                 {"-euc", "cd \"$1\"; eval \"$2\"", "sign", release.string(), commands}, {});
    ASSERT_EQ(sign.wait(std::chrono::seconds(60)), 0) << sign.err();
    std::string entry_signature = sign.out();
    // The output is placed in the manifest as it stands, without base64(), because the commands
    // already print the encoded form. Only the newline that ends the output has to go.
    while (!entry_signature.empty() && entry_signature.back() == '\n')
        entry_signature.pop_back();

    // The release was signed with the new pair, so the updater must be given its public key. With
    // the fixture's key the signature would be refused.
    key.public_file = release / "tarvex-updater.pub";
    json m = manifest("0.6.0");
    m["platforms"][this_platform]["signature"] = entry_signature;
    publish_manifest(m);
    Events events;
    EXPECT_EQ(run_check(events), std::nullopt);
    EXPECT_EQ(read_file(target), package);
}

// Covers both downloads and both forms of Location: the manifest moves by a relative path, the
// package by an absolute one. Both stay on the same https server.
TEST_F(Updater, RedirectsWithinHttpsAreFollowed) {
    server.answer("/channels/moved/latest.json",
                  {.status = 301,
                   .reason = "Moved Permanently",
                   .headers = {{"Location", "../stable/latest.json"}}});
    json m = manifest("0.6.0");
    m["platforms"][this_platform]["url"] = server.url("/old/pkg");
    publish_manifest(m);
    server.answer("/old/pkg",
                  {.status = 302, .reason = "Found", .headers = {{"Location", "/pkg"}}});
    json moved_settings = settings();
    moved_settings["endpoints"] = {server.url("/channels/moved/latest.json")};
    auto moved = shell::make_updater(moved_settings, "0.5.0", "tarvex-desktop");
    ASSERT_TRUE(moved) << moved.error();
    Events events;
    EXPECT_EQ(failure_text(await(app::check_for_updates(*moved, events.emitter()))), std::nullopt);
    EXPECT_EQ(read_file(target), package);
    // One hit on each path shows that the updater really went through the redirects and fetched
    // nothing twice.
    EXPECT_EQ(server.hits(manifest_path), 1);
    EXPECT_EQ(server.hits("/old/pkg"), 1);
    EXPECT_EQ(server.hits("/pkg"), 1);
}

TEST_F(Updater, PackageWithoutLengthReportsZeroPercent) {
    // With no length stated the total is unknown, and progress_percent gives 0 for that however
    // much has arrived. The update still has to complete.
    server.answer("/pkg", {.body = package, .length = CannedServer::Length::None, .pieces = 4});
    Events events;
    EXPECT_EQ(run_check(events), std::nullopt);
    auto percents = events.percents();
    ASSERT_FALSE(percents.empty());
    for (int p : percents)
        EXPECT_EQ(p, 0);
    EXPECT_TRUE(events.contains("update://ready"));
    EXPECT_EQ(read_file(target), package);
}

// Each case starts from a valid release, spoils it in one respect and expects a particular
// rejection. The servers and files that the cases share are made first, because the lambdas in the
// table refer to them.
TEST_F(Updater, BadInputIsRejectedAndTheTargetStaysAsItWas) {
    MinisignKey other = make_minisign_key(dir / "keys", "other");
    fs::path text_file = dir / "keys" / "notes.txt";
    // Signed with the right key and comment, so this file passes verification and is rejected only
    // for not being a program.
    write_file(text_file, "#!/bin/sh\necho not a program for this system\n");
    std::string text_signature = minisign_sign(key, text_file, release_comment("0.6.0"));
    // Has no certificate and so speaks plain http. Its hit count shows afterwards whether a
    // refused address was contacted all the same.
    CannedServer plain;
    plain.answer("/pkg", {.body = package});
    fs::create_directory(dir / "stranger");
    // SSL_CERT_FILE names the fixture's certificate only, so this server's own certificate is
    // unknown to the updater. It is made in a separate directory, away from the fixture's.
    CannedServer stranger(make_test_certificate((dir / "stranger").string(), "IP:127.0.0.1"));
    stranger.answer("/pkg", {.body = package});
    auto signed_as = [&](const std::string& version, const std::string& comment) {
        // Version and comment are captured by value because they are parameters of the outer
        // lambda, which has returned by the time the case runs. The rest belongs to the test and
        // may be captured by reference.
        return [&, version, comment] {
            json m = manifest(version);
            m["platforms"][this_platform]["signature"] =
                base64(minisign_sign(key, package_file, comment));
            publish_manifest(m);
        };
    };
    auto not_for = [](const std::string& comment, const std::string& expected) {
        return "Signature verification failed: the signature is for \"" + comment +
               "\", not for \"" + expected + "\"";
    };

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error; // the start of the rejection
        bool ready;        // "update://ready" was seen before it
    };
    const std::vector<Case> cases = {
        {"manifest not JSON",
         [&] { server.answer(manifest_path, {.body = "<html>not json</html>"}); },
         "Invalid update manifest: not JSON", false},
        {"manifest not found",
         [&] {
             server.answer(manifest_path, {404, "Not Found", "nope"});
         },
         "Update check failed with status: 404 Not Found", false},
        {"lacking this platform",
         [&] {
             json m = manifest("0.6.0");
             m["platforms"].erase(this_platform);
             publish_manifest(m);
         },
         "The update manifest has no package for " + this_platform, false},
        {"invalid version", [&] { publish("v0.6.0"); },
         "Invalid update manifest: \"v0.6.0\" is not a semantic version", false},
        {"no version",
         [&] {
             json m = manifest("0.6.0");
             m.erase("version");
             publish_manifest(m);
         },
         "Invalid update manifest: no version", false},
        {"package over plain http elsewhere",
         [&] {
             json m = manifest("0.6.0");
             m["platforms"][this_platform]["url"] = "http://example.com/pkg";
             publish_manifest(m);
         },
         "Invalid update manifest: the package address must be an https address", false},
        // No build makes an exception for this machine.
        {"package over plain http on this machine",
         [&] {
             json m = manifest("0.6.0");
             m["platforms"][this_platform]["url"] = plain.url("/pkg");
             publish_manifest(m);
         },
         "Invalid update manifest: the package address must be an https address: " +
             plain.url("/pkg"),
         false},
        {"package redirected to plain http",
         [&] {
             // The manifest's own address is https and passes the manifest check, so the refusal
             // has to come from the download when it meets the redirect.
             server.answer(
                 "/pkg",
                 {.status = 302, .reason = "Found", .headers = {{"Location", plain.url("/pkg")}}});
         },
         "Download failed: the redirect address " + plain.url("/pkg") +
             " was refused because it is not https",
         false},
        {"manifest redirected to plain http",
         [&] {
             server.answer(manifest_path, {.status = 301,
                                           .reason = "Moved Permanently",
                                           .headers = {{"Location", plain.url(manifest_path)}}});
         },
         "Update check failed: the redirect address " + plain.url(manifest_path) +
             " was refused because it is not https",
         false},
        {"package from a server whose certificate nobody trusts",
         [&] {
             json m = manifest("0.6.0");
             // An https address, so the manifest is accepted. The failure comes in the TLS
             // handshake, before any HTTP request is sent.
             m["platforms"][this_platform]["url"] = stranger.url("/pkg");
             publish_manifest(m);
         },
         "Download failed: SSL certificate problem", false},
        {"package not found",
         [&] {
             server.answer("/pkg", {404, "Not Found", "gone"});
         },
         "Download request failed with status: 404 Not Found", false},
        {"truncated download",
         [&] {
             // The stated length is greater than the body, so the connection ends before the
             // download is complete.
             server.answer("/pkg", {.body = package, .length = CannedServer::Length::Overstated});
         },
         "Download failed: ", false},
        {"unsigned package",
         [&] {
             json m = manifest("0.6.0");
             m["platforms"][this_platform]["signature"] = "";
             publish_manifest(m);
         },
         "Invalid signature: expected four lines", true},
        {"tampered package",
         [&] {
             std::string changed = package;
             // Flips a single bit in the middle and keeps the length, so nothing but the signature
             // check over the content can notice.
             changed[changed.size() / 2] ^= 0x20;
             server.answer("/pkg", {.body = changed});
         },
         "Signature verification failed: the file does not match its signature", true},
        {"signed by another key",
         [&] {
             json m = manifest("0.6.0");
             // A sound signature over the right file with the right comment. Only the key differs
             // from the one in the settings.
             m["platforms"][this_platform]["signature"] =
                 base64(minisign_sign(other, package_file, release_comment("0.6.0")));
             publish_manifest(m);
         },
         "Signature verification failed: signed with key", true},
        // The signature vouches for the package and its trusted comment; the comment must
        // name this package, the manifest's version and the entry's platform, exactly.
        {"an older signed package offered as newer", signed_as("0.7.0", release_comment("0.4.0")),
         not_for(release_comment("0.4.0"), release_comment("0.7.0")), true},
        {"the comment without the platform", signed_as("0.6.0", "tarvex-desktop 0.6.0"),
         not_for("tarvex-desktop 0.6.0", release_comment("0.6.0")), true},
        {"another platform's package",
         signed_as("0.6.0", release_comment("0.6.0", "linux-riscv64")),
         not_for(release_comment("0.6.0", "linux-riscv64"), release_comment("0.6.0")), true},
        {"another package's name", signed_as("0.6.0", "tarvex-cli 0.6.0 " + this_platform),
         not_for("tarvex-cli 0.6.0 " + this_platform, release_comment("0.6.0")), true},
        {"the version written otherwise", signed_as("0.6.0+build.7", release_comment("0.6.0")),
         not_for(release_comment("0.6.0"), release_comment("0.6.0+build.7")), true},
        {"a space too many", signed_as("0.6.0", release_comment("0.6.0") + " "),
         not_for(release_comment("0.6.0") + " ", release_comment("0.6.0")), true},
        {"minisign's default comment",
         signed_as("0.6.0", "timestamp:1738404000\tfile:package\thashed"),
         not_for("timestamp:1738404000\tfile:package\thashed", release_comment("0.6.0")), true},
        {"not a program",
         [&] {
             server.answer("/pkg", {.body = read_file(text_file)});
             json m = manifest("0.6.0");
             m["platforms"][this_platform]["signature"] = base64(text_signature);
             publish_manifest(m);
         },
         "The update package is not a program for this system", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers of the previous case are still on the server, so the good manifest and
        // package are put back before arrange() spoils something.
        publish("0.6.0");
        server.answer("/pkg", {.body = package});
        c.arrange();
        Events events;
        auto error = run_check(events);
        ASSERT_TRUE(error);
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the message.
        EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
        // These messages quote both comments, so they are compared in full. A prefix alone would
        // not show that the text ends there.
        if (c.error.starts_with("Signature verification failed: the signature is for")) {
            EXPECT_EQ(*error, c.error);
        }
        EXPECT_EQ(events.contains("update://ready"), c.ready);
        if (c.ready) {
            // Nothing may follow "ready" when the update fails. The failure itself arrives as the
            // returned error and not as an event.
            EXPECT_EQ(events.names().back(), "update://ready");
        }
        expect_untouched();
    }
    EXPECT_EQ(plain.hits("/pkg"), 0);
    EXPECT_EQ(plain.hits(manifest_path), 0);
    EXPECT_EQ(stranger.hits("/pkg"), 0) << "no request without a trusted certificate";
}

// Lists the updater's working directories in the system's temporary directory. The fixture's own
// directories do not match, since "tarvex-updater-" has an "r" where the prefix has its last
// hyphen.
std::vector<fs::path> update_directories() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("tarvex-update-", 0) == 0)
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// A file that belongs to a Debian package stands in for an installation from one. Nothing
// is installed: the package served is no .deb, which is found before anything is run.
TEST_F(Updater, ADebianInstallationTakesTheDebEntryAndNeedsADebianPackage) {
    // Set before updater() is called, so the settings name this file. TearDown deletes only dir
    // and leaves it alone.
    target = "/usr/bin/minisign";
    json m = manifest("0.6.0");
    // The platform in the comment carries the suffix too, as in "tarvex-desktop 0.6.0
    // linux-x86_64-deb". This lets verification pass, so the refusal comes from the package's
    // type.
    std::string deb_signature =
        minisign_sign(key, package_file, release_comment("0.6.0", this_platform + "-deb"));
    // The ordinary entry stays in the manifest beside this one, so the updater has a real choice,
    // and the hit counts below show which it made.
    m["platforms"][this_platform + "-deb"] = {{"url", server.url("/deb")},
                                              {"signature", base64(deb_signature)}};
    publish_manifest(m);
    server.answer("/deb", {.body = package});

    auto found = await(shell::check_update(updater()));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->kind, shell::InstallKind::DebianPackage);
    EXPECT_EQ((*found)->url, server.url("/deb"));

    std::string before = read_file(target);
    // Compared with a second listing at the end, so directories that were there beforehand do not
    // matter, but a new one left behind does.
    auto directories = update_directories();
    Events events;
    EXPECT_EQ(run_check(events), "The update package is not a Debian package");
    EXPECT_TRUE(events.contains("update://ready"));
    EXPECT_EQ(server.hits("/deb"), 1);
    EXPECT_EQ(server.hits("/pkg"), 0);
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(update_directories(), directories);
}

TEST_F(Updater, TargetDirectoryNotWritable) {
    // The superuser may write anywhere on a writable file system, so it is given a file in
    // /proc instead, where nothing new can be made.
    if (::geteuid() == 0)
        target = "/proc/version";
    else
        ::chmod((dir / "app").c_str(), 0555);
    // Read again because the target may now be /proc/version, whose content is not what SetUp
    // stored.
    original = read_file(target);
    Events events;
    auto error = run_check(events);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Cannot write the update beside " + target.string() + ": ", 0), 0u)
        << *error;
    EXPECT_FALSE(events.contains("update://ready"));
    EXPECT_EQ(read_file(target), original);
    // The place for the new file is tested before anything is downloaded, so a package that could
    // not be installed is never requested.
    EXPECT_EQ(server.hits("/pkg"), 0);
}

// Exercises make_updater alone, which needs neither a server nor a certificate, so these tests do
// without the Updater fixture.
TEST(UpdaterSettings, RefusesWhatCannotWork) {
    char name[] = "/tmp/tarvex-updater-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    fs::path dir = name;
    MinisignKey key = make_minisign_key(dir, "k");
    const json good = {{"endpoints", {"https://updates.example/channels/stable/latest.json"}},
                       {"pubkey", key.pubkey_setting()}};
    // The unchanged settings must work first. Otherwise the refusals below could have some other
    // cause than the value each one replaces.
    auto made = shell::make_updater(good, "0.5.0", "tarvex-desktop");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->platform, this_platform);
    // Without a target given, the running executable.
    EXPECT_EQ(made->target, fs::read_symlink("/proc/self/exe"));

    // Copies the good settings and replaces one key, so each refusal can be traced to that single
    // value.
    auto with = [&](const char* k, json v) {
        json s = good;
        s[k] = std::move(v);
        return s;
    };
    const std::vector<std::pair<json, std::string>> bad = {
        {json(), "The updater is not configured"},
        {with("endpoints", json::array()),
         "The updater is not configured: expected one update endpoint"},
        {with("endpoints", {"https://a/x", "https://b/x"}),
         "The updater is not configured: expected one update endpoint"},
        {with("endpoints", {"http://updates.example/latest.json"}),
         "The updater's endpoint must be an https address: http://updates.example/latest.json"},
        // Not even to this machine, in any build.
        {with("endpoints", {"http://127.0.0.1:9/x"}),
         "The updater's endpoint must be an https address: http://127.0.0.1:9/x"},
        {with("endpoints", {"http://localhost:9/x"}),
         "The updater's endpoint must be an https address: http://localhost:9/x"},
        {with("endpoints", {"http://[::1]:9/x"}),
         "The updater's endpoint must be an https address: http://[::1]:9/x"},
        {with("endpoints", {"https://user@updates.example/latest.json"}),
         "The updater's endpoint must be an https address: "
         "https://user@updates.example/latest.json"},
        {with("pubkey", ""), "The updater is not configured: no public key"},
        {with("pubkey", "not base64!"), "The updater's public key is not Base64 text"},
        {with("pubkey", base64("untrusted comment: x\nshort\n")),
         "The updater's public key is unusable: Invalid public key: the key line is not Base64 "
         "of 42 bytes"},
        {with("target", "relative/path"),
         "The updater cannot tell where the application is installed"},
    };
    for (const auto& [settings, error] : bad) {
        auto refused = shell::make_updater(settings, "0.5.0", "tarvex-desktop");
        ASSERT_FALSE(refused) << settings.dump();
        EXPECT_EQ(refused.error(), error);
    }
    fs::remove_all(dir);
}

TEST(UpdaterSettings, TheBuildsPublicKeyIsUsable) {
    std::string pubkey = TARVEX_UPDATER_PUBKEY;
    // Pins the exact length, so a key cut short or given extra characters on its way through the
    // build definition fails here.
    EXPECT_EQ(pubkey.size(), 152u);
    auto made = shell::make_updater(
        {{"endpoints", {"https://updates.tarvex.dev/channels/stable/latest.json"}},
         {"pubkey", pubkey}},
        "0.5.0", "tarvex-desktop");
    EXPECT_TRUE(made) << made.error();
}

// The expected values show division that rounds down, 2 of 3 being 66, and a result held to 255
// instead of 100: 101 of 100 stays 101, while 300 of 100 becomes 255. An unknown total gives 0.
// With a total of zero, 5 bytes give 255 and 0 bytes give 0. The last row needs more than 32 bits.
TEST(UpdateProgress, PercentAsAnUnsignedByte) {
    const std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, int>> cases = {
        {0, std::nullopt, 0},
        {12345, std::nullopt, 0},
        {0, 100, 0},
        {50, 100, 50},
        {1, 3, 33},
        {2, 3, 66},
        {99, 100, 99},
        {100, 100, 100},
        {101, 100, 101},
        {300, 100, 255},
        {5, 0, 255},
        {0, 0, 0},
        {1, 1000000, 0},
        {999999, 1000000, 99},
        {1ull << 40, 1ull << 40, 100},
    };
    for (const auto& [received, total, percent] : cases)
        EXPECT_EQ(app::progress_percent(received, total), percent)
            << received << " of " << (total ? std::to_string(*total) : "none");
}

} // namespace
} // namespace tarvex::test
