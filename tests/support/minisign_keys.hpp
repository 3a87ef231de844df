#pragma once
// Key pairs and signatures made by Debian's minisign program, for the updater's tests.
#include "platform/base64.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::test {

struct MinisignKey {
    std::filesystem::path public_file, secret_file;
    // The public-key file's text, and its Base64 as the updater's "pubkey" setting takes it.
    std::string public_text() const;
    std::string pubkey_setting() const;
};

// An unencrypted key pair in dir, files named after `name`. Fails the test on error.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// The signature file's text for the file (hashed, or the legacy form).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy = false);

using platform::base64;
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

} // namespace tarvex::test
