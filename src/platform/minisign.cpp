// Minisign keys and signatures: parsed, and checked against a file as minisign checks them.

#include "platform/minisign.hpp"

#include "platform/fd.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace tarvex::platform::minisign {

namespace {

// Parses minisign public keys and signature files and checks a file against them. Both parsers
// split the text into lines, decode the Base64 and cut the bytes at fixed offsets: two for the
// algorithm, eight for the key id, then the key or the signature. verify_file lets the prehashed
// flag decide whether message_of returns the file or its hash, then checks two Ed25519 signatures
// in turn. The trusted comment is proven only once verify_file has succeeded, not by parsing.
template <class T> Result<T> failure(std::string text) {
    return Result<T>::failure(std::move(text));
}

// The lines of a small text file, without their line ends (LF or CRLF).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // line feed adds no empty line, but a blank line before it does count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// signature must point to 64 bytes. OpenSSL verifies Ed25519 in one call over the complete
// message, with no updates in pieces, so the caller needs all of it in memory.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* signature,
                    const unsigned char* message, std::size_t size) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 brings its own hashing.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; 0 and negative results both count as failure.
    return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

// The whole file, or its BLAKE2b-512 hash read in chunks.
Result<std::string> message_of(const std::filesystem::path& file, bool prehashed) {
    using R = Result<std::string>;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return R::failure(errno_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The context matters only for a prehashed signature, so a missing one is no error for the
    // legacy kind.
    if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
        return R::failure("BLAKE2b-512 is not available");
    std::string whole;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return R::failure(errno_text(errno));
        if (n == 0)
            break;
        if (prehashed)
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        else
            whole.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // The legacy kind signs the file itself, so all of it is held in memory; the hashed kind needs
    // one 64 KiB buffer, whatever the file's size.
    if (!prehashed)
        return whole;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        return R::failure("BLAKE2b-512 failed");
    // 64 raw bytes, not hexadecimal: this string is itself the signed message.
    return std::string(reinterpret_cast<char*>(digest), size);
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // Counts at most two trailing "=" signs. A third one falls into the check below and is refused
    // there, like one in the middle.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked here first to keep
    // the decoder strict.
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as output bytes.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // Blank lines at the end are tolerated; elsewhere they count as lines and fail the checks
    // below.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty() || lines.size() > 2)
        return failure<PublicKey>("Invalid public key: expected a comment line and a key line");
    if (lines.size() == 2 && !lines[0].starts_with("untrusted comment: "))
        return failure<PublicKey>("Invalid public key: the first line is not a comment");
    auto raw = decode_base64(lines.back());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, the offsets used for the copies
    // below.
    if (!raw || raw->size() != 42)
        return failure<PublicKey>("Invalid public key: the key line is not Base64 of 42 bytes");
    if (raw->compare(0, 2, "Ed") != 0)
        return failure<PublicKey>("Invalid public key: not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.size() != 4)
        return failure<Signature>("Invalid signature: expected four lines");
    if (!lines[0].starts_with("untrusted comment: "))
        return failure<Signature>("Invalid signature: the first line is not a comment");
    auto raw = decode_base64(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!raw || raw->size() != 74)
        return failure<Signature>("Invalid signature: the signature line is not Base64 of 74 "
                                  "bytes");
    Signature signature;
    // The case of the second letter is the only difference: "ED" signs the hash, "Ed" the file.
    if (raw->compare(0, 2, "ED") == 0)
        signature.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        signature.prehashed = false;
    else
        return failure<Signature>("Invalid signature: unknown algorithm");
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    constexpr std::string_view trusted = "trusted comment: ";
    if (!lines[2].starts_with(trusted))
        return failure<Signature>("Invalid signature: the third line is not a trusted comment");
    // Kept without its prefix, because the global signature covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(trusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return failure<Signature>("Invalid signature: the global signature is not Base64 of 64 "
                                  "bytes");
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

std::string key_id_text(const KeyId& id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Runs from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
    // 0807060504030201.
    for (std::size_t i = id.size(); i-- > 0;) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

Status verify_file(const std::filesystem::path& file, const Signature& signature,
                   const PublicKey& key) {
    // Compared first for a clear message when the wrong key is used. An equal id proves nothing by
    // itself; the signatures below decide.
    if (signature.key_id != key.key_id)
        return Status::failure("Signature verification failed: signed with key " +
                               key_id_text(signature.key_id) + ", expected key " +
                               key_id_text(key.key_id));
    auto message = message_of(file, signature.prehashed);
    if (!message)
        return Status::failure("Signature verification failed: cannot read " + file.string() +
                               ": " + message.error());
    if (!ed25519_verify(key.key, signature.signature.data(),
                        reinterpret_cast<const unsigned char*>(message->data()), message->size()))
        return Status::failure("Signature verification failed: the file does not match its "
                               "signature");
    // The global signature covers the 64 signature bytes, without algorithm and key id, followed
    // directly by the comment. The explicit length matters, since the bytes may contain zeros.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(),
                        reinterpret_cast<const unsigned char*>(global.data()), global.size()))
        return Status::failure("Signature verification failed: the trusted comment does not "
                               "match its signature");
    return Status::success();
}

} // namespace tarvex::platform::minisign
