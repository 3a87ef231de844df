#pragma once
// Minisign public keys and signatures, verified as minisign does: Ed25519 over the
// BLAKE2b-512 hash of the file ("ED", the default) or over the file itself ("Ed", legacy),
// and a second Ed25519 signature over the first one and the trusted comment.
#include "platform/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// Standard Base64 with padding; nullopt for anything else (no spaces, no line breaks).
std::optional<std::string> decode_base64(std::string_view text);

// The text of a public-key file (a comment line, then the key line), or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature.
Result<Signature> parse_signature(std::string_view text);

// As minisign prints it: the id as a little-endian number in upper-case hexadecimal.
std::string key_id_text(const KeyId& id);

// Success when the file carries a valid signature by the key, otherwise why not.
Status verify_file(const std::filesystem::path& file, const Signature& signature,
                   const PublicKey& key);

} // namespace tarvex::platform::minisign
