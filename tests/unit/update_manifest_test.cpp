/*
 * Feeds update manifests to read_manifest and checks which of three results comes back: an error
 * text, a success without an update, or an Update filled from the chosen platform entry. The tests
 * start from the well-formed document that manifest() builds, change what they need, and mostly
 * pass it through read(), which turns it into text so that parsing is covered too. The last test
 * also covers append_manifest_chunk, which gathers a body piece by piece under the same size limit
 * that read_manifest applies.
 */
#include "shell/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvex::shell {
namespace {

using nlohmann::json;

const std::string key = "linux-x86_64";

// The two entries differ in address and signature, so a test can tell which one was picked. Nested
// braces become a JSON object only while each inner element is a pair starting with a string;
// otherwise they would make an array.
json manifest(const std::string& version) {
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2025-01-31T12:00:00Z"},
            {"platforms",
             {{key, {{"url", "https://example.com/plain"}, {"signature", "c2ln"}}},
              {key + "-deb", {{"url", "https://example.com/pkg.deb"}, {"signature", "ZGVi"}}}}}};
}

// The result has two layers: the outer holds a value or an error, and the inner is empty when the
// manifest is good but offers nothing newer. Tests therefore check both before they reach into the
// Update.
auto read(const json& m, const std::string& current = "0.5.0",
          InstallKind kind = InstallKind::Executable) {
    return read_manifest(m.dump(), key, current, kind);
}

TEST(UpdateManifest, AnUpdateOnlyForAVersionOfHigherPrecedence) {
    struct Case {
        const char* offered;
        const char* running;
        bool update;
    };
    // Numeric parts compare as numbers: 0.10.0 beats 0.9.0 and beta.11 beats beta.2, though both
    // would lose as text. A pre-release ranks below its release, so 1.0.0 replaces 1.0.0-rc.2 but
    // 1.0.0-rc.1 does not replace 1.0.0. Build metadata after the plus sign does not count, so
    // build.2 is no update over build.1.
    const std::vector<Case> cases = {
        {"0.5.1", "0.5.0", true},
        {"0.6.0", "0.5.9", true},
        {"1.0.0", "1.0.0-rc.2", true},
        {"0.10.0", "0.9.0", true},
        {"0.5.0", "0.5.0", false},
        {"0.4.9", "0.5.0", false},
        {"1.0.0-rc.1", "1.0.0", false},
        {"0.5.0+build.2", "0.5.0+build.1", false},
        {"1.0.0-beta.11", "1.0.0-beta.2", true},
    };
    for (const auto& c : cases) {
        auto found = read(manifest(c.offered), c.running);
        ASSERT_TRUE(found) << c.offered << " over " << c.running << ": " << found.error();
        EXPECT_EQ(found->has_value(), c.update) << c.offered << " over " << c.running;
    }
    auto found = read(manifest("0.6.0"));
    ASSERT_TRUE(found && *found);
    const Update& u = **found;
    EXPECT_EQ(u.version, "0.6.0");
    EXPECT_EQ(u.current_version, "0.5.0");
    EXPECT_EQ(u.notes, "Fixes");
    EXPECT_EQ(u.date, "2025-01-31T12:00:00Z");
    EXPECT_EQ(u.url, "https://example.com/plain");
    EXPECT_EQ(u.signature, "c2ln");
    EXPECT_EQ(u.platform, key);
    // The Update carries the whole parsed document, including the platform entry that was not
    // chosen.
    EXPECT_EQ(u.manifest, manifest("0.6.0"));
}

TEST(UpdateManifest, ADebianInstallationTakesTheDebKeyFirst) {
    auto deb = read(manifest("0.6.0"), "0.5.0", InstallKind::DebianPackage);
    ASSERT_TRUE(deb && *deb);
    EXPECT_EQ((*deb)->platform, key + "-deb");
    EXPECT_EQ((*deb)->url, "https://example.com/pkg.deb");
    EXPECT_EQ((*deb)->kind, InstallKind::DebianPackage);

    // Without a -deb entry it falls back to the plain one; a plain executable never takes it.
    json plain_only = manifest("0.6.0");
    plain_only["platforms"].erase(key + "-deb");
    auto fallback = read(plain_only, "0.5.0", InstallKind::DebianPackage);
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ((*fallback)->platform, key);
    auto executable = read(manifest("0.6.0"), "0.5.0", InstallKind::Executable);
    ASSERT_TRUE(executable && *executable);
    EXPECT_EQ((*executable)->platform, key);

    // Only -deb: an executable installation finds nothing for itself.
    json deb_only = manifest("0.6.0");
    deb_only["platforms"].erase(key);
    // A newer version without a usable entry is an error, not an empty success, and the message
    // names the plain key.
    auto none = read(deb_only);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The update manifest has no package for " + key);
}

TEST(UpdateManifest, MissingOrWrongFieldsAreRefusedSayingWhich) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string error;
    };
    // Each row spoils one field of a good manifest, so the expected message can be traced to that
    // field alone. A version or platforms of the wrong type is reported just like a missing one,
    // while notes and pub_date may be absent and fail only on a wrong type.
    const std::vector<Case> cases = {
        {"no version", [](json& m) { m.erase("version"); }, "Invalid update manifest: no version"},
        {"a version that is a number", [](json& m) { m["version"] = 6; },
         "Invalid update manifest: no version"},
        {"not a semantic version", [](json& m) { m["version"] = "6"; },
         "Invalid update manifest: \"6\" is not a semantic version"},
        {"notes not text", [](json& m) { m["notes"] = json::array(); },
         "Invalid update manifest: notes is not text"},
        {"date not text", [](json& m) { m["pub_date"] = 2025; },
         "Invalid update manifest: pub_date is not text"},
        {"no platforms", [](json& m) { m.erase("platforms"); },
         "Invalid update manifest: no platforms"},
        {"platforms not an object", [](json& m) { m["platforms"] = json::array(); },
         "Invalid update manifest: no platforms"},
        {"an entry not an object", [](json& m) { m["platforms"][key] = "x"; },
         "Invalid update manifest: the " + key + " entry is not an object"},
        {"no url", [](json& m) { m["platforms"][key].erase("url"); },
         "Invalid update manifest: the " + key + " entry needs url and signature texts"},
        {"no signature", [](json& m) { m["platforms"][key].erase("signature"); },
         "Invalid update manifest: the " + key + " entry needs url and signature texts"},
        {"a plain http package", [](json& m) { m["platforms"][key]["url"] = "http://e.com/p"; },
         "Invalid update manifest: the package address must be an https address: "
         "http://e.com/p"},
        {"a package address with a password",
         [](json& m) { m["platforms"][key]["url"] = "https://u:p@e.com/p"; },
         "Invalid update manifest: the package address must be an https address: "
         "https://u:p@e.com/p"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because change edits it in place and one row's damage would
        // otherwise reach the next.
        json m = manifest("0.6.0");
        c.change(m);
        auto found = read(m);
        ASSERT_FALSE(found) << c.what;
        EXPECT_EQ(found.error(), c.error) << c.what;
    }
    // Null notes and date are as good as none.
    json m = manifest("0.6.0");
    m["notes"] = nullptr;
    m.erase("pub_date");
    auto found = read(m);
    ASSERT_TRUE(found && *found) << (found ? "" : found.error());
    EXPECT_EQ((*found)->notes, "");
    EXPECT_EQ((*found)->date, "");

    for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
             {"{", "Invalid update manifest: not JSON"},
             {"", "Invalid update manifest: not JSON"},
             {"[1]", "Invalid update manifest: not a JSON object"}}) {
        // Called directly, since read() serialises a json value and so could not hand over broken
        // or empty text.
        auto bad = read_manifest(body, key, "0.5.0", InstallKind::Executable);
        ASSERT_FALSE(bad) << body;
        EXPECT_EQ(bad.error(), error) << body;
    }
    // The running version must parse as well; here the manifest is good and the message blames the
    // other side.
    auto running = read(manifest("0.6.0"), "dev");
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error(), "The running version \"dev\" is not a semantic version");
}

TEST(UpdateManifest, OneMebibyteAtMost) {
    const std::string too_large = "Update check failed: the manifest is larger than 1 MiB";
    std::string body;
    std::string chunk(64 * 1024, ' ');
    // Sixteen chunks of 64 KiB fill 1 MiB exactly, so the last one lands on the limit and is still
    // accepted.
    for (std::size_t i = 0; i < manifest_limit / chunk.size(); ++i)
        ASSERT_TRUE(append_manifest_chunk(body, chunk));
    EXPECT_EQ(body.size(), manifest_limit);
    auto over = append_manifest_chunk(body, std::string_view(" "));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), too_large);
    EXPECT_EQ(body.size(), manifest_limit); // nothing of the refused chunk is kept

    // The whole manifest at the limit is read; one byte over, refused as such.
    std::string padded = manifest("0.6.0").dump();
    // Trailing spaces are legal JSON whitespace, so the padding changes the size and not the
    // content. One more space below is still valid JSON, which leaves size as the only ground for
    // refusal.
    padded.resize(manifest_limit, ' ');
    EXPECT_TRUE(read_manifest(padded, key, "0.5.0", InstallKind::Executable));
    padded.push_back(' ');
    auto refused = read_manifest(padded, key, "0.5.0", InstallKind::Executable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_large);
}

} // namespace
} // namespace tarvex::shell
