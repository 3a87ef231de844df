// Self-update from the dashboard page through the real page bridge: check_for_updates with
// its events, one call at a time, and the updater facility's own page helper.
#include "support/canned_server.hpp"
#include "support/launch.hpp"
#include "support/minisign_keys.hpp"
#include "support/page_call.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#if defined(__x86_64__)
// Used both as the manifest's platform key and as the last word of the signed release text, so it
// has to match what the application calls its own platform.
const std::string this_platform = "linux-x86_64";
#else
const std::string this_platform = "linux-aarch64";
#endif

// Collects each event as [name, payload] in order of arrival. window.listening resolves once the
// three listeners are registered; an event sent before that would be missed.
const char* dashboard_page = R"(<title>Dashboard</title><script>
window.got = [];
window.listening = Promise.all(['update://available', 'update://progress', 'update://ready']
  .map(function (name) {
    return window.__DESKTOP__.event.listen(name, function (e) {
      window.got.push([e.event, e.payload]);
    });
  }));
</script>)";

// The endpoint and the package over TLS, with a certificate the application trusts through
// SSL_CERT_FILE; or, with plain_http, both over plain HTTP.
struct UpdateSite {
    // Declaration order matters here. The certificate is written into work and the TLS server is
    // built from the certificate, so they come in that order; app comes last and is destroyed
    // first, while the servers and directories it uses still exist.
    TempDir work, home;
    TestCertificate certificate = make_test_certificate(work.path().string(), "IP:127.0.0.1");
    StandIn dashboard;
    CannedServer tls_server{certificate}, plain_server;
    // Whichever server plays the update site. Both exist in each fixture, so a test can also use
    // the plain one as a redirect target.
    CannedServer& server;
    MinisignKey key;
    fs::path target;
    // The bytes of the installed program and of the offered package. Tests compare the target file
    // with one or the other to see whether an install took place.
    std::string original, package;
    std::unique_ptr<GuiApp> app;

    // Everything the application reads is prepared before it is launched: the target file, the
    // key, the manifest and the environment.
    explicit UpdateSite(bool plain_http = false, GuiApp::Env env = {})
        : server(plain_http ? plain_server : tls_server) {
        dashboard.page("/", dashboard_page);
        key = make_minisign_key(work.path(), "release");
        fs::create_directory(work.path() / "app");
        target = work.path() / "app" / "tarvex-desktop";
        // Two system programs serve as the old and the new version: true is the installed one,
        // echo the package.
        fs::copy_file("/bin/true", target);
        fs::permissions(target, fs::perms(0755));
        original = read_file(target);
        fs::copy_file("/bin/echo", package_file());
        package = read_file(package_file());
        // Signs the package file on disk with the key, so both have to exist by now.
        publish("0.6.0");
        // Delivered in 4 pieces, so that the download has progress to report on the way.
        server.answer("/pkg", {.body = package, .pieces = 4});
        env.insert(env.end(),
                   {{"TARVEX_TEST_UPDATER_ENDPOINT", server.url("/channels/stable/latest.json")},
                    {"TARVEX_TEST_UPDATER_PUBKEY", key.pubkey_setting()},
                    {"TARVEX_TEST_UPDATER_TARGET", target.string()},
                    {"SSL_CERT_FILE", certificate.certificate_file}});
        app = launch_app(dashboard, home, env);
        EXPECT_TRUE(wait_for_main(*app));
        // Waits for the page's listeners, so that no test can start an update whose first events
        // go unheard.
        EXPECT_EQ(app->value("main", "await window.listening; return true;"), true);
    }

    fs::path package_file() const { return work.path() / "package"; }
    // The manifest offers `version`; the package is signed as the release `signed_as`.
    void publish(const std::string& version, std::string signed_as = "") {
        // Without a second argument the signature names the offered version. publish("0.7.0",
        // "0.4.0") offers 0.7.0 with a signature made for 0.4.0.
        if (signed_as.empty())
            signed_as = version;
        // Signs the file on disk, whatever the server hands out later, and names program, version
        // and platform in the wording the updater compares with the offer.
        std::string signature =
            minisign_sign(key, package_file(), "tarvex-desktop " + signed_as + " " + this_platform);
        json manifest = {
            {"version", version},
            {"notes", "Faster terminals"},
            {"pub_date", "2025-02-01T10:00:00Z"},
            {"platforms",
             {{this_platform, {{"url", server.url("/pkg")}, {"signature", base64(signature)}}}}}};
        // Replaces the manifest served before, so a test can change the offer while the
        // application runs.
        server.answer("/channels/stable/latest.json", {.body = manifest.dump()});
    }

    json got() { return app->value("main", "return window.got;"); }
    // The events may still be missing or not a list while this is polled, so both are ruled out
    // before the last one is looked at.
    bool ready_seen() {
        json events = got();
        return events.is_array() && !events.empty() && events.back()[0] == "update://ready";
    }
};

TEST(SelfUpdate, CheckForUpdatesInstallsAndReportsToThePage) {
    UpdateSite site;
    EXPECT_EQ(site.app->value("main", page_call("check_for_updates")), (json{{"value", nullptr}}));
    // The command's answer and its events travel separately, so the last event may arrive after
    // the answer.
    ASSERT_TRUE(until([&] { return site.ready_seen(); })) << site.got().dump();
    json events = site.got();
    EXPECT_EQ(events.front(), (json{"update://available", {{"version", "0.6.0"}}}));
    ASSERT_GE(events.size(), 3u);
    int last = -1;
    // Covers what lies between the first event and the last. Starting from -1 lets a first report
    // of 0 percent pass; from there the value may repeat but not fall, and it has to end at 100.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i][0], "update://progress") << events.dump();
        int percent = events[i][1]["percent"];
        EXPECT_GE(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(events.back()[1], json::object());
    EXPECT_EQ(read_file(site.target), site.package);

    // A second call while one runs is refused at once; the first goes on to the end.
    site.server.hold("/pkg");
    // Starts the call without awaiting it, so eval returns while the download is held. The promise
    // is kept on window and turns a failure into a value, to be read after the release.
    site.app->eval("main", "window.first = window.__DESKTOP__.invoke('check_for_updates')"
                           ".then(function (v) { return {value: v}; },"
                           " function (e) { return {error: e.message}; }); return true;");
    // The first update made one package request, so the second shows that the new run has reached
    // the held download and is certainly still going.
    ASSERT_TRUE(until([&] { return site.server.hits("/pkg") == 2; }));
    EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
              (json{{"error", "An update check is already running"}}));
    site.server.release("/pkg");
    EXPECT_EQ(site.app->value("main", "return await window.first;"), (json{{"value", nullptr}}));
    // Still 2: the refused call requested no package.
    EXPECT_EQ(site.server.hits("/pkg"), 2);
}

TEST(SelfUpdate, NoNewerVersionAndRejectedPackages) {
    {
        UpdateSite site;
        // The same version the application reports as its own. The answer is null, just as after
        // an install, so the empty event list and the missing package request are what show that
        // nothing was done.
        site.publish("0.5.0");
        EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
                  (json{{"value", nullptr}}));
        EXPECT_EQ(site.got(), json::array());
        EXPECT_EQ(site.server.hits("/pkg"), 0);

        site.publish("0.6.0");
        std::string tampered = site.package;
        // Flips a single bit and keeps the length, so the signature is the one thing that can give
        // the change away. The signature itself was made from the untouched file.
        tampered[100] ^= 1;
        site.server.answer("/pkg", {.body = tampered});
        EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
                  (json{{"error",
                         "Signature verification failed: the file does not match its signature"}}));
        // This event follows a rejected package too: it marks the end of the download and does not
        // mean that the package was accepted.
        ASSERT_TRUE(until([&] { return site.ready_seen(); })) << site.got().dump();
        EXPECT_EQ(read_file(site.target), site.original);
        // Counts the entries beside the target: just the target itself, so the failed update left
        // no temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(site.target.parent_path()),
                                fs::directory_iterator()),
                  1);

        // A validly signed older release offered as a newer one.
        site.publish("0.7.0", "0.4.0");
        // The untouched package goes with its own valid signature, so the release named in that
        // signature is the sole ground for refusal. This keeps an old release from being passed
        // off as an update.
        site.server.answer("/pkg", {.body = site.package});
        EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
                  (json{{"error", "Signature verification failed: the signature is for "
                                  "\"tarvex-desktop 0.4.0 " +
                                      this_platform + "\", not for \"tarvex-desktop 0.7.0 " +
                                      this_platform + "\""}}));
        EXPECT_EQ(site.got().back()[0], "update://ready");
        EXPECT_EQ(read_file(site.target), site.original);

        // A package address that leads to plain http.
        site.plain_server.answer("/pkg", {.body = site.package});
        // The plain server holds the very package that was signed, so the refusal rests on the
        // address alone.
        site.server.answer("/pkg", {.status = 302,
                                    .reason = "Found",
                                    .headers = {{"Location", site.plain_server.url("/pkg")}}});
        EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
                  (json{{"error", "Download failed: the redirect address " +
                                      site.plain_server.url("/pkg") +
                                      " was refused because it is not https"}}));
        // No request arrived, so the redirect was refused before it was followed.
        EXPECT_EQ(site.plain_server.hits("/pkg"), 0);
        EXPECT_EQ(read_file(site.target), site.original);
    }
    // No build of the program takes an update over plain http, not even from this machine.
    UpdateSite site(true);
    // Here server is the plain one. The address is checked before use, as the zero hits on the
    // manifest below confirm.
    EXPECT_EQ(site.app->value("main", page_call("check_for_updates")),
              (json{{"error", "The updater's endpoint must be an https address: " +
                                  site.server.url("/channels/stable/latest.json")}}));
    EXPECT_EQ(site.got(), json::array());
    EXPECT_EQ(site.server.hits("/channels/stable/latest.json"), 0);
}

// A build whose updates come from the system's packages (TARVEX_SELF_UPDATE off): every
// update command refuses at once, and the endpoint hears nothing.
TEST(SelfUpdate, ABuildWithoutSelfUpdateRefusesWithoutAskingTheEndpoint) {
    // The manifest offers 0.6.0 as usual, so without the setting there would be an update to find.
    UpdateSite site(false, {{"TARVEX_TEST_SELF_UPDATE", "0"}});
    const json refusal = {{"error", "Tarvex is not updated from here: its updates come from the "
                                    "system's package manager"}};
    EXPECT_EQ(site.app->value("main", page_call("check_for_updates")), refusal);
    // No update was ever found, so id 1 does not exist. The commands must still give the general
    // refusal and not complain about the id.
    for (const char* command : {"plugin:updater|check", "plugin:updater|download",
                                "plugin:updater|install", "plugin:updater|download_and_install"})
        EXPECT_EQ(site.app->value("main", page_call(command, {{"rid", 1}, {"onEvent", 1}})),
                  refusal)
            << command;
    // The page helper passes the refusal on as a thrown error with the same text.
    EXPECT_EQ(site.app->value("main", R"(
      try { await window.__DESKTOP__.updater.check(); return 'checked'; }
      catch (e) { return e.message; })"),
              refusal["error"]);
    EXPECT_EQ(site.server.hits("/channels/stable/latest.json"), 0);
    EXPECT_EQ(site.server.hits("/pkg"), 0);
    EXPECT_EQ(site.got(), json::array());
    EXPECT_EQ(read_file(site.target), site.original);
}

// Takes the three steps one by one, where check_for_updates runs them in one go, and looks at the
// target file in between.
TEST(SelfUpdate, UpdaterFacilityPageHelper) {
    UpdateSite site;
    // The update object is stored on window because u is gone once this script ends, and the later
    // scripts need it for install and download.
    json found = site.app->value("main", R"(
      var u = await window.__DESKTOP__.updater.check();
      window.update = u;
      return {version: u.version, current: u.currentVersion, notes: u.body, date: u.date,
              manifestVersion: u.rawJson.version};)");
    EXPECT_EQ(found, (json{{"version", "0.6.0"},
                           {"current", "0.5.0"},
                           {"notes", "Faster terminals"},
                           {"date", "2025-02-01T10:00:00Z"},
                           {"manifestVersion", "0.6.0"}}));
    // Finding an update does not fetch it: install is refused until download has run for that id.
    EXPECT_EQ(site.app->value("main", "try { await window.update.install(); return 'installed'; }"
                                      " catch (e) { return e.message; }"),
              "Update 1 has not been downloaded");

    json progress = site.app->value("main", R"(
      var seen = [];
      await window.update.download(function (e) { seen.push(e); });
      // Callback values travel apart from the answer and may come just after it.
      while (!seen.length || seen[seen.length - 1].event !== 'Finished')
        await new Promise(function (r) { setTimeout(r, 20); });
      return seen;)");
    ASSERT_TRUE(progress.is_array()) << progress.dump();
    // The smallest complete run is Started, one Progress and Finished.
    ASSERT_GE(progress.size(), 3u) << progress.dump();
    EXPECT_EQ(progress.front(),
              (json{{"event", "Started"}, {"data", {{"contentLength", site.package.size()}}}}));
    EXPECT_EQ(progress.back(), (json{{"event", "Finished"}}));
    std::size_t sum = 0;
    // chunkLength is the size of one piece, not a running total, so the pieces have to add up to
    // the contentLength announced at the start.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        ASSERT_EQ(progress[i]["event"], "Progress");
        sum += progress[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, site.package.size());
    // Downloaded and verified, not installed yet.
    EXPECT_EQ(read_file(site.target), site.original);
    // The same object that refused before now installs, as its package has been downloaded. The
    // helper returns nothing, which arrives here as null.
    EXPECT_EQ(site.app->value("main", "return await window.update.install();"), nullptr);
    EXPECT_EQ(read_file(site.target), site.package);

    // An id that is not the last check's is refused.
    EXPECT_EQ(site.app->value("main", page_call("plugin:updater|install", {{"rid", 99}})),
              (json{{"error", "Update 99 is not the last one found; check for updates again"}}));
}

} // namespace
} // namespace tarvex::test
