// The update manifest: its reader and its size limit.
#include "shell/updater/manifest.hpp"

#include "platform/semver.hpp"
#include "platform/url.hpp"

namespace tarvex::shell {

namespace {

using nlohmann::json;
template <class T> using Result = platform::Result<T>;

constexpr const char* too_large = "Update check failed: the manifest is larger than 1 MiB";

} // namespace

// https only, in every build: the tests serve their endpoint over TLS too.
bool https_address(const std::string& url) {
    // An address parse_url cannot read gives no parts and is refused. User name and password must
    // both be empty, so an otherwise good https address that carries a login fails too.
    auto parts = platform::parse_url(url);
    return parts && parts->scheme == "https" && !parts->host.empty() && parts->username.empty() &&
           parts->password.empty();
}

platform::Status append_manifest_chunk(std::string& body, std::span<const char> chunk) {
    // The room left is found by subtraction, so body must never be longer than the limit, or the
    // unsigned result would wrap. Adding only what fits keeps it so: with 1,048,000 bytes held, a
    // chunk of 576 is taken and one of 577 refused, leaving body as it was.
    if (chunk.size() > manifest_limit - body.size())
        return platform::Status::failure(too_large);
    body.append(chunk.data(), chunk.size());
    return platform::Status::success();
}

Result<std::optional<Update>> read_manifest(const std::string& body, const std::string& platform,
                                            const std::string& current_version, InstallKind kind) {
    using R = Result<std::optional<Update>>;
    if (body.size() > manifest_limit)
        return R::failure(too_large);
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test turns into an ordinary failure.
    json manifest = json::parse(body, nullptr, false);
    if (manifest.is_discarded())
        return R::failure("Invalid update manifest: not JSON");
    if (!manifest.is_object())
        return R::failure("Invalid update manifest: not a JSON object");
    // Gives a copy of the text, and nothing both for a missing key and for a value of another
    // type. Each caller decides whether that is an error.
    auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto version_text = text(manifest, "version");
    if (!version_text)
        return R::failure("Invalid update manifest: no version");
    auto version = platform::parse_semver(*version_text);
    if (!version)
        return R::failure("Invalid update manifest: \"" + *version_text +
                          "\" is not a semantic version");
    auto current = platform::parse_semver(current_version);
    if (!current)
        return R::failure("The running version \"" + current_version +
                          "\" is not a semantic version");
    // Precedence is not text order: 0.10.0 is above 0.9.0, and 0.6.0+2 equals 0.6.0. An equal or
    // lower version ends here as a success without an update, before the other fields are looked
    // at, so their mistakes do not trouble an up-to-date application.
    if (platform::compare_precedence(*version, *current) <= 0)
        return std::optional<Update>();

    // Both fields may be missing or null and then become empty strings in the update; a number or
    // an object is refused.
    for (const char* key : {"notes", "pub_date"})
        if (manifest.contains(key) && !manifest[key].is_string() && !manifest[key].is_null())
            return R::failure(std::string("Invalid update manifest: ") + key + " is not text");
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return R::failure("Invalid update manifest: no platforms");
    // Only the key changes here. A Debian installation that falls back to the plain key keeps its
    // kind, so its package must still be a .deb.
    std::string name = platform;
    if (kind == InstallKind::DebianPackage && platforms->contains(name + "-deb"))
        name += "-deb";
    auto entry = platforms->find(name);
    if (entry == platforms->end())
        return R::failure("The update manifest has no package for " + platform);
    if (!entry->is_object())
        return R::failure("Invalid update manifest: the " + name + " entry is not an object");
    auto url = text(*entry, "url");
    auto signature = text(*entry, "signature");
    if (!url || !signature)
        return R::failure("Invalid update manifest: the " + name +
                          " entry needs url and "
                          "signature texts");
    if (!https_address(*url))
        return R::failure("Invalid update manifest: the package address must be an https "
                          "address: " +
                          *url);

    Update update;
    update.version = *version_text;
    update.current_version = current_version;
    update.notes = text(manifest, "notes").value_or("");
    update.date = text(manifest, "pub_date").value_or("");
    update.url = *url;
    update.signature = *signature;
    update.platform = name;
    update.kind = kind;
    // Moved last, because entry and platforms point into this object and the fields above are read
    // from it.
    update.manifest = std::move(manifest);
    return std::optional<Update>(std::move(update));
}

} // namespace tarvex::shell
