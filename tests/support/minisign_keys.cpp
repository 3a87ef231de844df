// Minisign key pairs and signatures made with Debian's minisign, for the updater's tests.

#include "support/minisign_keys.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvex::test {

namespace {

// Runs the minisign program as a child process to make key pairs and sign files, and gives the
// results back as text read from disk. make_minisign_key fixes the two paths that later calls use:
// minisign_sign passes the secret one to the program, while public_text and pubkey_setting read
// the public one afresh on each call.
constexpr const char* minisign_program = "/usr/bin/minisign";

// The ASSERT macros need a void function and leave only this one: after a failure the test is
// marked failed, yet the caller carries on with its next line.
void run_minisign(const std::vector<std::string>& args) {
    Process p(minisign_program, args, {});
    auto status = p.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "minisign did not end";
    ASSERT_EQ(*status, 0) << "minisign failed: " << p.err() << p.out();
}

} // namespace

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MinisignKey::public_text() const {
    return read_file(public_file);
}

std::string MinisignKey::pubkey_setting() const {
    return base64(public_text());
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    // -W leaves the secret key without a password, so neither this call nor a later signing stops
    // at a prompt; -f replaces a pair already there.
    run_minisign(
        {"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy) {
    auto signature = file.string() + ".minisig";
    std::vector<std::string> args{"-S",      "-s",          key.secret_file.string(),
                                  "-m",      file.string(), "-x",
                                  signature, "-t",          trusted_comment};
    if (legacy)
        args.push_back("-l");
    run_minisign(args);
    return read_file(signature);
}

} // namespace tarvex::test
