// The updater engine: the manifest fetched, the package downloaded, verified and installed.
#include "shell/updater/updater.hpp"

#include "platform/blocking.hpp"
#include "platform/child_process.hpp"
#include "platform/download.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/semver.hpp"
#include "shell/installation.hpp"
#include "shell/shell.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/url_pattern.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvex::shell {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
template <class T> using Result = platform::Result<T>;
using platform::errno_text;
using platform::Fd;
using platform::write_all;

template <class T> Result<T> failure(std::string text) {
    return Result<T>::failure(std::move(text));
}

#if defined(__x86_64__)
// Looked up under "platforms" in the manifest and also part of the signed comment, so a change
// here must be matched by whoever publishes and signs packages.
constexpr const char* platform_key = "linux-x86_64";
constexpr unsigned elf_machine = 62; // EM_X86_64
#elif defined(__aarch64__)
constexpr const char* platform_key = "linux-aarch64";
constexpr unsigned elf_machine = 183; // EM_AARCH64
#else
#error "the updater knows packages for x86_64 and aarch64 only"
#endif

// The running executable: the AppImage when running from one, else the program file.
fs::path running_executable() {
    // The AppImage runtime sets APPIMAGE to the image's own path, while the program inside runs
    // from a temporary mount that cannot be replaced. Resolving symbolic links makes the later
    // rename replace the image itself and not a link to it. If the path cannot be resolved, the
    // program file is used.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        std::error_code ec;
        fs::path path = fs::canonical(appimage, ec);
        if (!ec)
            return path;
    }
    return executable_path();
}

// Blocks until the transfer ends, so check_update runs it through run_blocking. Redirects are held
// to https as well, since https_address only looked at the first address.
Result<std::string> fetch_manifest(const std::string& url) {
    std::string body;
    platform::DownloadRequest request;
    request.url = url;
    request.protocols = "https";
    request.redirect_protocols = "https";
    request.headers = {{"Accept", "application/json"}};
    // The status is judged before any of the body is taken, so an error page never reaches the
    // JSON reader.
    request.on_head = [](const platform::DownloadHead& head) -> platform::Status {
        if (head.status < 200 || head.status > 299)
            return platform::Status::failure("Update check failed with status: " +
                                             platform::status_text(head.status));
        return platform::Status::success();
    };
    // body is captured by reference and outlives the request, as download returns only when the
    // transfer is over. A refused chunk ends the download with the size limit's message.
    request.on_chunk = [&body](std::span<const char> chunk) {
        return append_manifest_chunk(body, chunk);
    };
    if (auto downloaded = platform::download(request); !downloaded) {
        const auto& failed = downloaded.error();
        // A stopped download already carries a complete message, such as the ones the callbacks
        // above return, so it gets no second prefix.
        if (failed.stopped)
            return failure<std::string>(failed.text);
        return failure<std::string>("Update check failed: " + failed.text);
    }
    return body;
}

// A new file for the package: beside the target, so that the rename that installs it
// stays on one file system; or, for a .deb, in a fresh private directory.
Result<std::shared_ptr<Package>> create_package_file(const Updater& updater, InstallKind kind,
                                                     Fd& out) {
    // The Package exists before its file does, and its paths are set as soon as something is on
    // disk. A failure further on then cleans up by dropping the last pointer to it.
    auto package = std::make_shared<Package>();
    if (kind == InstallKind::DebianPackage) {
        std::error_code ec;
        // mkdtemp writes the chosen name over the six X characters in place, which is why the text
        // is held in a modifiable string.
        std::string dir = (fs::temp_directory_path(ec) / "tarvex-update-XXXXXX").string();
        if (ec || !::mkdtemp(dir.data()))
            return failure<std::shared_ptr<Package>>(
                "Cannot make a directory for the update package: " + errno_text(errno));
        package->own_directory = dir;
        package->file = fs::path(dir) / "update.deb";
        // O_EXCL refuses a file that already exists, and mode 0600 keeps the package to this user
        // while it is written and checked.
        out.reset(::open(package->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    } else {
        // For a target /opt/app/tool the pattern is /opt/app/.tool.update-XXXXXX. The user
        // therefore needs write permission in the target's directory, not just on the target; the
        // later rename needs the same.
        std::string name = (updater.target.parent_path() /
                            ("." + updater.target.filename().string() + ".update-XXXXXX"))
                               .string();
        // mkostemp creates the file with mode 0600, not executable; replace_executable later gives
        // it the target's mode. The path is recorded only on success, so the destructor never
        // tries to remove a file that was not made.
        out.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (out.valid())
            package->file = name;
    }
    if (!out.valid())
        return failure<std::shared_ptr<Package>>(
            "Cannot write the update beside " + updater.target.string() + ": " + errno_text(errno));
    return package;
}

// Downloads into a new file, puts it on disk, then checks the signature and what the signature was
// made for. Only a package that passed all of this is returned; each earlier return drops the
// Package, whose destructor deletes the file. The callbacks run on the thread doing the download,
// not the GTK thread, so they must not touch Shell directly.
Result<std::shared_ptr<Package>> fetch_package(const Updater& updater, const Update& update,
                                               const ChunkCallback& on_chunk,
                                               const FinishCallback& on_finish) {
    using R = Result<std::shared_ptr<Package>>;
    Fd out;
    auto created = create_package_file(updater, update.kind, out);
    if (!created)
        return created;
    std::shared_ptr<Package> package = *created;

    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    platform::DownloadRequest request;
    request.url = update.url;
    request.protocols = "https";
    request.redirect_protocols = "https";
    request.headers = {{"Accept", "application/octet-stream"}};
    request.on_head = [&total](const platform::DownloadHead& head) -> platform::Status {
        if (head.status < 200 || head.status > 299)
            return platform::Status::failure("Download request failed with status: " +
                                             platform::status_text(head.status));
        // Stays empty when the server announces no length; on_chunk then gets no total, and the
        // length comparison after the download is skipped.
        total = head.content_length;
        return platform::Status::success();
    };
    request.on_chunk = [&](std::span<const char> chunk) -> platform::Status {
        // write_all gives 0 or an error number, and a full disk, for one, ends the download here.
        // Bytes are counted and reported only after they were written.
        if (int err = write_all(out.get(), {chunk.data(), chunk.size()}))
            return platform::Status::failure("Cannot write the update package: " + errno_text(err));
        received += chunk.size();
        if (on_chunk)
            on_chunk(chunk.size(), total);
        return platform::Status::success();
    };
    if (auto downloaded = platform::download(request); !downloaded) {
        const auto& failed = downloaded.error();
        if (failed.stopped)
            return R::failure(failed.text);
        return R::failure("Download failed: " + failed.text);
    }
    // Catches a transfer that ended early, for example 900 of 1000 bytes, with a clearer message
    // than a failed signature would give.
    if (total && received != *total)
        return R::failure("Download failed: received " + std::to_string(received) + " of " +
                          std::to_string(*total) + " bytes");
    // Write errors may only show up at fsync or close, so both are checked. The file is closed in
    // either case, and the first error is the one reported: a close error counts only when fsync
    // succeeded.
    int err = ::fsync(out.get()) != 0 ? errno : 0;
    if (int closed = out.close(); !err)
        err = closed;
    if (err)
        return R::failure("Cannot write the update package: " + errno_text(err));
    // Marks the end of the download, not its acceptance: the signature checks follow and can still
    // refuse the package.
    if (on_finish)
        on_finish();

    // Two layers are undone: the manifest carries the whole signature file as Base64, and the
    // decoded text is then parsed as a minisign signature.
    auto signature_text = platform::minisign::decode_base64(update.signature);
    if (!signature_text)
        return R::failure("Invalid update signature: not Base64 text");
    auto signature = platform::minisign::parse_signature(*signature_text);
    if (!signature)
        return R::failure(signature.error());
    // Reads the package back by its path, so it has to come after the file is written and closed.
    if (auto verified = platform::minisign::verify_file(package->file, *signature, updater.key);
        !verified)
        return R::failure(verified.error());
    // Checked once the comment is known to be the signer's: a validly signed older package
    // offered under a newer version is refused here.
    std::string expected = updater.package_name + " " + update.version + " " + update.platform;
    // The comparison is exact text, using the version as the manifest wrote it: a comment for
    // 0.6.0 does not fit a manifest that says 0.6.0+1, though their precedence is equal. The
    // platform key counts too, so a signature for linux-x86_64 does not serve a linux-x86_64-deb
    // entry.
    if (signature->trusted_comment != expected)
        return R::failure("Signature verification failed: the signature is for \"" +
                          signature->trusted_comment + "\", not for \"" + expected + "\"");
    return package;
}

// The first bytes of the package, to tell what kind of file it is before installing it.
std::string head_of(const fs::path& file, std::size_t size) {
    // A file shorter than size gives a shorter string, and one that cannot be opened or read gives
    // an empty one. Callers need no error path, as neither matches what they look for.
    std::string head(size, '\0');
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in.valid())
        return {};
    ssize_t n = ::read(in.get(), head.data(), size);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

// Twenty bytes reach just past the ELF machine field at offsets 18 and 19, which is stored low
// byte first. For aarch64 they are 0xB7 and 0x00, giving 183. The cast to unsigned char matters
// there: as a signed char, 0xB7 would be negative and never match.
bool is_native_executable(const fs::path& file) {
    std::string h = head_of(file, 20);
    if (h.size() < 20 || h.compare(0, 4,
                                   "\x7f"
                                   "ELF") != 0)
        return false;
    // 64-bit, little-endian, this machine.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    return byte(4) == 2 && byte(5) == 1 && (byte(18) | byte(19) << 8) == elf_machine;
}

// Permissions copied, data on disk, then one rename: the target is either the old file or
// the whole new one.
platform::Status replace_executable(const fs::path& target, Package& package) {
    if (!is_native_executable(package.file))
        return platform::Status::failure("The update package is not a program for this system");
    // Taken from the old program while it is still in place; its mode and owner are carried over
    // to the new file.
    struct stat info;
    if (::stat(target.c_str(), &info) != 0)
        return platform::Status::failure("Cannot install the update: " + target.string() + ": " +
                                         errno_text(errno));
    Fd file{::open(package.file.c_str(), O_RDONLY | O_CLOEXEC)};
    // The mask drops the file type bits and keeps the permissions: 0100755 becomes 0755.
    if (!file.valid() || ::fchmod(file.get(), info.st_mode & 07777) != 0)
        return platform::Status::failure("Cannot install the update: " + errno_text(errno));
    // Only the superuser can give the file to another owner; otherwise it stays ours.
    if (::fchown(file.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM)
        return platform::Status::failure("Cannot install the update: " + errno_text(errno));
    // The data must be on disk before the rename, or a crash just after it could leave the
    // target's name on an incomplete file.
    if (::fsync(file.get()) != 0)
        return platform::Status::failure("Cannot install the update: " + errno_text(errno));
    // The running process keeps the old file open, so replacing the name under it is allowed; the
    // new program takes effect at the next start. Afterwards package.file names nothing, and the
    // installed flag keeps the destructor from trying to remove it.
    if (::rename(package.file.c_str(), target.c_str()) != 0)
        return platform::Status::failure("Cannot install the update: cannot replace " +
                                         target.string() + ": " + errno_text(errno));
    package.installed = true;
    // Syncing the directory makes the rename itself last through a crash. It is best effort: the
    // new program is already in place, so a failure here is not reported as a failed update.
    Fd dir{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.valid())
        ::fsync(dir.get());
    return platform::Status::success();
}

// Trailing line ends go first, so "a\nb\n" gives "b" and not an empty string. Text without a line
// break is returned whole, and text of line ends alone gives an empty string, which callers leave
// out of their message.
std::string last_line(const std::string& text) {
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.remove_suffix(1);
    auto nl = t.rfind('\n');
    return std::string(nl == t.npos ? t : t.substr(nl + 1));
}

// Holding the shared pointer keeps the .deb on disk until apt-get is done with it. The installed
// flag is never set on this path, because apt-get works from the file without consuming it, so the
// destructor removes file and directory on success as well.
boost::asio::awaitable<platform::Status> install_debian(std::shared_ptr<Package> package) {
    // A .deb is an ar archive whose first member is debian-binary: 8 bytes of archive mark and 13
    // of member name make the 21 compared.
    if (head_of(package->file, 21) != "!<arch>\ndebian-binary")
        co_return platform::Status::failure("The update package is not a Debian package");
    std::error_code ec;
    if (!fs::exists("/usr/bin/pkexec", ec))
        co_return platform::Status::failure(
            "Installing the update needs administrator rights through pkexec, which is not "
            "installed");
    // apt reads the file as an unprivileged user of its own.
    ::chmod(package->own_directory.c_str(), 0755);
    ::chmod(package->file.c_str(), 0644);
    std::string program = "/usr/bin/pkexec";
    // The slash in the path tells apt-get that this is a local file and not a package name. With
    // -y it asks no questions, since there is no terminal to answer on.
    std::vector<std::string> args{"/usr/bin/apt-get", "install", "-y", package->file.string()};
    auto running = platform::run_captured(std::move(program), std::move(args));
    auto run = co_await std::move(running);
    if (!run)
        co_return platform::Status::failure("Installing the update failed: " + run.error());
    if (run->exited && run->exit_code == 0)
        co_return platform::Status::success();
    // pkexec: 126 when the user dismissed the dialog, 127 when not authorised.
    if (run->exited && (run->exit_code == 126 || run->exit_code == 127)) {
        std::string why = last_line(run->err);
        co_return platform::Status::failure(
            "Installing the update was refused: administrator rights were not granted" +
            (why.empty() ? std::string() : " (" + why + ")"));
    }
    std::string status = run->exited ? "exited with status " + std::to_string(run->exit_code)
                                     : "was ended by signal " + std::to_string(run->signal);
    // The last line of the error output usually names the cause. With status 100 and a last line
    // "E: broken", the message ends in "apt-get exited with status 100: E: broken".
    std::string why = last_line(run->err);
    co_return platform::Status::failure("Installing the update package failed: apt-get " + status +
                                        (why.empty() ? std::string() : ": " + why));
}

} // namespace

// Runs when the last holder lets go, whether the update was installed, refused or abandoned.
Package::~Package() {
    // Nobody waits for this any more: a file left behind is only told on standard error.
    std::error_code ec;
    // fs::remove returns false both for a file already gone and for an error; only the error sets
    // ec and is reported.
    if (!installed && !file.empty() && !fs::remove(file, ec) && ec)
        platform::err_line("The downloaded update " + file.string() +
                           " could not be removed: " + ec.message());
    if (!own_directory.empty() &&
        fs::remove_all(own_directory, ec) == static_cast<std::uintmax_t>(-1))
        platform::err_line("The update's directory " + own_directory.string() +
                           " could not be removed: " + ec.message());
}

// Turns the settings into a complete Updater or a message saying which one is wrong, so the later
// steps can rely on an https endpoint, a parsed key and an absolute target.
Result<Updater> make_updater(const json& settings, std::string current_version,
                             std::string package_name) {
    using R = Result<Updater>;
    if (!settings.is_object())
        return R::failure("The updater is not configured");
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->size() != 1 ||
        !(*endpoints)[0].is_string())
        return R::failure("The updater is not configured: expected one update endpoint");
    Updater updater;
    updater.endpoint = (*endpoints)[0].get<std::string>();
    if (!https_address(updater.endpoint))
        return R::failure("The updater's endpoint must be an https address: " + updater.endpoint);
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
        return R::failure("The updater is not configured: no public key");
    auto key_file = platform::minisign::decode_base64(pubkey->get<std::string>());
    if (!key_file)
        return R::failure("The updater's public key is not Base64 text");
    auto key = platform::minisign::parse_public_key(*key_file);
    if (!key)
        return R::failure("The updater's public key is unusable: " + key.error());
    updater.key = *key;
    updater.current_version = std::move(current_version);
    updater.package_name = std::move(package_name);
    updater.platform = platform_key;
    // A configured target wins over the detected one; a missing, empty or non-text value falls
    // back to detection.
    auto target = settings.find("target");
    if (target != settings.end() && target->is_string() && !target->get<std::string>().empty())
        updater.target = target->get<std::string>();
    else
        updater.target = running_executable();
    // The new file is created in the target's parent directory. For a relative path such as "tool"
    // that parent is empty, and the file would land in whatever the current directory is.
    if (updater.target.empty() || !updater.target.is_absolute())
        return R::failure("The updater cannot tell where the application is installed");
    return updater;
}

// Reads Shell, so it must be called on the GTK thread. The Updater it gives is a value of its own,
// which the coroutines below can carry to other threads. Without an "updater" section make_updater
// gets a null value and answers that the updater is not configured.
Result<Updater> updater_of(const AppHandle& app) {
    Shell* shell = app.shell();
    if (!shell)
        return Result<Updater>::failure("The updater is not available");
    return make_updater(shell->context.plugin_config.value("updater", json()),
                        shell->context.version, shell->context.package_name);
}

// The parameter is taken by value, since the coroutine outlives the caller's expression while it
// waits.
boost::asio::awaitable<Result<std::optional<Update>>> check_update(Updater updater) {
    auto finding = owned_by_package(updater.target);
    // The kind is found out before the manifest is read, because it decides which platform key is
    // tried first, and it travels in the Update to choose the kind of file and the way of
    // installing.
    InstallKind kind =
        co_await std::move(finding) ? InstallKind::DebianPackage : InstallKind::Executable;
    std::string endpoint = updater.endpoint;
    auto fetching = platform::run_blocking([endpoint] { return fetch_manifest(endpoint); });
    auto body = co_await std::move(fetching);
    if (!body)
        co_return Result<std::optional<Update>>::failure(body.error());
    co_return read_manifest(*body, updater.platform, updater.current_version, kind);
}

boost::asio::awaitable<Result<std::shared_ptr<Package>>>
download_update(Updater updater, Update update, ChunkCallback on_chunk, FinishCallback on_finish) {
    // Everything is moved into the job, which then owns its data and callbacks while it runs on
    // the helper thread.
    auto fetching =
        platform::run_blocking([updater = std::move(updater), update = std::move(update),
                                on_chunk = std::move(on_chunk), on_finish = std::move(on_finish)] {
            return fetch_package(updater, update, on_chunk, on_finish);
        });
    co_return co_await std::move(fetching);
}

boost::asio::awaitable<platform::Status> install_update(Updater updater, Update update,
                                                        std::shared_ptr<Package> package) {
    // Refuses a call made before a download has produced a package.
    if (!package)
        co_return platform::Status::failure("The update has not been downloaded");
    if (update.kind == InstallKind::DebianPackage) {
        auto installing = install_debian(package);
        co_return co_await std::move(installing);
    }
    // The job borrows the package: a copy of the pointer would go with the helper thread's
    // job, after the result is out, and the refused file would outlive the refusal.
    auto replacing = platform::run_blocking([target = updater.target, file = package.get()] {
        return replace_executable(target, *file);
    });
    co_return co_await std::move(replacing);
}

boost::asio::awaitable<platform::Status> download_and_install(Updater updater, Update update,
                                                              ChunkCallback on_chunk,
                                                              FinishCallback on_finish) {
    // updater and update are copied here, because the installation below needs them again; the
    // callbacks are moved, as only the download uses them.
    auto downloading = download_update(updater, update, std::move(on_chunk), std::move(on_finish));
    auto package = co_await std::move(downloading);
    if (!package)
        co_return platform::Status::failure(package.error());
    auto installing = install_update(std::move(updater), std::move(update), *package);
    co_return co_await std::move(installing);
}

} // namespace tarvex::shell
