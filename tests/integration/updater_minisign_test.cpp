// Signatures made by Debian's minisign, checked by our verifier: both forms, and every way a
// signature can fail to vouch for a file.
#include "platform/minisign.hpp"
#include "support/failure_text.hpp"
#include "support/minisign_keys.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
namespace ms = platform::minisign;

// Each test gets a new directory with two key pairs made by minisign and one file to sign. The
// tests may therefore edit or delete that file freely.
class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarvex-minisign-XXXXXX";
        // mkdtemp writes the final name into the array itself, so `name` must be a writable buffer
        // and not a pointer to a literal.
        ASSERT_TRUE(::mkdtemp(name));
        dir = name;
        key = make_minisign_key(dir, "ours");
        other = make_minisign_key(dir, "other");
        file = dir / "package";
        std::string bytes(200000, '\0');
        // Since 7 is odd, 256 bytes in a row take all 256 values, newlines and zero bytes
        // included. Reading the file as text would show up as a failed signature.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 % 256);
        write_file(file, bytes);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A function that returns a value cannot use ASSERT_TRUE. A bad key is recorded as a failure
    // and an empty key is returned, so the caller goes on.
    ms::PublicKey public_key(const MinisignKey& k) {
        auto parsed = ms::parse_public_key(k.public_text());
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? *parsed : ms::PublicKey{};
    }
    // The failure's text, nullopt when the signature vouches for the file.
    std::optional<std::string> verify(const std::string& signature_text, const MinisignKey& k) {
        // Parse errors and verification errors come back through the same optional, so one
        // comparison covers both stages. The file is read at the time of the call, after whatever
        // the test did to it.
        auto signature = ms::parse_signature(signature_text);
        if (!signature)
            return signature.error();
        return failure_text(ms::verify_file(file, *signature, public_key(k)));
    }

    fs::path dir, file;
    MinisignKey key, other;
};

TEST_F(Minisign, HashedAndLegacySignaturesVerify) {
    for (bool legacy : {false, true}) {
        std::string text = minisign_sign(key, file, "timestamp:1 file:package", legacy);
        auto signature = ms::parse_signature(text);
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:package");
        EXPECT_EQ(verify(text, key), std::nullopt) << "legacy " << legacy;
    }
}

TEST_F(Minisign, RejectsTamperingAndOtherKeys) {
    // Both signatures are made before the file is touched, so they keep vouching for the original
    // bytes in the steps below.
    std::string hashed = minisign_sign(key, file, "release 0.6.0");
    std::string legacy = minisign_sign(key, file, "release 0.6.0", true);

    // The trusted comment changed: the global signature no longer matches.
    std::string comment = hashed;
    // Both texts are 13 characters long, so the line structure stays as it was and only the signed
    // words differ.
    comment.replace(comment.find("release 0.6.0"), 13, "release 9.9.9");
    EXPECT_EQ(verify(comment, key), "Signature verification failed: the trusted comment does "
                                    "not match its signature");

    // Signed by another key: told by the key id before any hashing.
    std::string by_other = minisign_sign(other, file, "release 0.6.0");
    auto wrong = verify(by_other, key);
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->find("signed with key"), std::string::npos) << *wrong;
    // The message has to name the key id that was expected, ours, so that a user can tell which
    // key the updater holds.
    EXPECT_NE(wrong->find(ms::key_id_text(public_key(key).key_id)), std::string::npos) << *wrong;

    // Another key under our key id: the signature itself fails.
    auto forged_key = public_key(other);
    // With our id on the other key's bytes the id comparison passes, which leaves only the
    // signature check to refuse it.
    forged_key.key_id = public_key(key).key_id;
    auto parsed = ms::parse_signature(hashed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(failure_text(ms::verify_file(file, *parsed, forged_key)),
              "Signature verification failed: the file does not match its signature");

    // One byte of the file changed, under both forms.
    std::string bytes = read_file(file);
    // Byte 1000 is 1000 * 7 % 256 = 88, and flipping its lowest bit makes it 89. The size stays
    // the same.
    bytes[1000] ^= 1;
    write_file(file, bytes);
    for (const auto& text : {hashed, legacy})
        EXPECT_EQ(verify(text, key),
                  "Signature verification failed: the file does not match its signature");

    // A missing file is a clear failure.
    fs::remove(file);
    auto missing = verify(hashed, key);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("cannot read"), std::string::npos) << *missing;
}

TEST_F(Minisign, MalformedKeysAndSignatures) {
    std::string good = minisign_sign(key, file, "c");
    // Splits at newlines and drops what follows the last one: "a\nb" gives only "a". A text must
    // end in a newline for its last line to count.
    auto lines = [&](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    };
    auto l = lines(good);
    // Fatal on purpose, because the table below indexes l[0] to l[3].
    ASSERT_EQ(l.size(), 4u);
    // Apart from the first two rows, which lack lines, each row spoils one line of a good
    // signature. Cutting four Base64 characters leaves valid Base64, but of 71 bytes instead of
    // 74. The "Xx" row has 2 + 72 = 74 bytes, so it passes the length check and fails on the
    // algorithm alone.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "Invalid signature: expected four lines"},
        {l[0] + "\n" + l[1] + "\n", "Invalid signature: expected four lines"},
        {"comment\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n",
         "Invalid signature: the first line is not a comment"},
        {l[0] + "\n" + l[1].substr(4) + "\n" + l[2] + "\n" + l[3] + "\n",
         "Invalid signature: the signature line is not Base64 of 74 bytes"},
        {l[0] + "\n" + l[1] + "\nuntrusted comment: x\n" + l[3] + "\n",
         "Invalid signature: the third line is not a trusted comment"},
        {l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "!\n",
         "Invalid signature: the global signature is not Base64 of 64 bytes"},
        {l[0] + "\n" + base64("Xx" + std::string(72, 'a')) + "\n" + l[2] + "\n" + l[3] + "\n",
         "Invalid signature: unknown algorithm"},
    };
    for (const auto& [text, error] : bad) {
        auto parsed = ms::parse_signature(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error);
    }
    // Windows line ends are read too.
    std::string crlf;
    // The global signature covers the trusted comment, so verification passes only if the carriage
    // return is stripped and not taken as part of that comment.
    for (const auto& line : l)
        crlf += line + "\r\n";
    EXPECT_EQ(verify(crlf, key), std::nullopt);

    // The key file or its key line alone; anything else is refused.
    std::string pub = key.public_text();
    auto key_line = lines(pub).at(1);
    EXPECT_TRUE(ms::parse_public_key(key_line));
    EXPECT_EQ(ms::parse_public_key(key_line)->key, public_key(key).key);
    // Forty Base64 characters hold 30 bytes, too few for a key. The last text has the right 42
    // bytes, but starts with "ED" where a minisign public key has "Ed".
    for (const std::string& text : {std::string(""), "comment\n" + key_line, key_line.substr(0, 40),
                                    "untrusted comment: x\n" + base64("ED" + std::string(40, 'k'))})
        EXPECT_FALSE(ms::parse_public_key(text)) << text;
}

TEST(Base64, DecodesStandardTextOnly) {
    // Empty input is a success with no bytes, not an error, so a caller that needs bytes must
    // check the length too.
    EXPECT_EQ(ms::decode_base64(""), "");
    EXPECT_EQ(ms::decode_base64("Zg=="), "f");
    EXPECT_EQ(ms::decode_base64("Zm8="), "fo");
    EXPECT_EQ(ms::decode_base64("Zm9v"), "foo");
    // The length is given because a string built from the bare literal would end at its leading
    // zero byte.
    EXPECT_EQ(ms::decode_base64(base64(std::string("\0\xff\x10", 3))),
              std::string("\0\xff\x10", 3));
    // Missing padding, whitespace, the URL alphabet's "-" and data after or behind padding are all
    // refused, not skipped over.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zg==Zg==", "=Zg="})
        EXPECT_EQ(ms::decode_base64(bad), std::nullopt) << bad;
}

} // namespace
} // namespace tarvex::test
