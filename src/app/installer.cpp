// The CLI installer: the release archive downloaded, unpacked and put in place as root through
// sudo, without ever leaving a broken installation, each step reported to the page.

#include "app/installer.hpp"

#include "app/cli_probe.hpp"
#include "platform/archive_extract.hpp"
#include "platform/child_process.hpp"
#include "platform/download.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvex::app {

const std::string_view platform_os = "linux";

// The one fixed pair is "linux"/"arm64" (not the kernel's "aarch64"); the other targets take
// the names of the same scheme, the one Node.js uses for its own builds.
#if defined(__x86_64__)
const std::string_view platform_arch = "x64";
#elif defined(__aarch64__)
const std::string_view platform_arch = "arm64";
#elif defined(__arm__)
const std::string_view platform_arch = "arm";
#elif defined(__i386__)
const std::string_view platform_arch = "ia32";
#elif defined(__riscv) && __riscv_xlen == 64
const std::string_view platform_arch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const std::string_view platform_arch = "ppc64";
#elif defined(__s390x__)
const std::string_view platform_arch = "s390x";
#elif defined(__loongarch64)
const std::string_view platform_arch = "loong64";
#else
#error "No release archive name for this architecture"
#endif

namespace {

namespace fs = std::filesystem;

// sudo writes its prompt without a line feed; ending it with one keeps the first line of the
// script's own messages apart from it.
constexpr std::string_view password_prompt = "Password:\n";
constexpr auto verify_time_limit = std::chrono::seconds(30);

// A path as one word for bash, whatever it holds.
std::string shell_word(const fs::path& path) {
    std::string word = "'";
    for (char c : path.string()) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// The script's commands end it at the first failure, with that step's status and its
// message on standard error. Standard input goes to /dev/null first, so no command run as
// root can read what is left of the password there. sudo itself runs in the C locale so that
// its refusals read as they are recognised; the commands of the script get the user's own
// LC_ALL back, given as the script's first argument when it was set.
//
// The new tree is copied beside the installed one on the same file system and swapped in by
// renames, so a copy that fails (a full disk, an unreadable file) leaves the working
// installation and its link as they were; the old tree goes only once the new one and the
// link are in place. Each temporary directory holds its tree under the name "tarvex", so the
// tree keeps the modes the copy gives it, not the temporary directory's 0700. The link is
// replaced by a rename as well (GNU ln -f makes it under another name first), so it is never
// missing either. Once both are in place the run has installed: a leftover that cannot be
// removed is told on standard error, not a failure.
std::string install_script(const InstallerSettings& s) {
    const fs::path lib = s.prefix / "lib", bin = s.prefix / "bin";
    // undo puts back what was there and ends with the failed step's status; a tree that
    // cannot be moved back stays where it is rather than being removed.
    static constexpr std::string_view steps = R"(new= old= aside= swapped=
undo() {
    status=$?
    if [ -n "$swapped" ]; then mv -T -- "$tree" "$new/tarvex" || exit "$status"; fi
    if [ -n "$aside" ]; then mv -T -- "$old/tarvex" "$tree" || exit "$status"; fi
    rm -rf -- ${new:+"$new"} ${old:+"$old"}
    exit "$status"
}
mkdir -p -- "$lib" "$bin" || exit
new=$(mktemp -d -- "$lib/.tarvex-new-XXXXXX") || exit
cp -R -- "$from" "$new/tarvex" || undo
if [ -e "$tree" ] || [ -L "$tree" ]; then
    old=$(mktemp -d -- "$lib/.tarvex-old-XXXXXX") || undo
    mv -T -- "$tree" "$old/tarvex" || undo
    aside=1
fi
mv -T -- "$new/tarvex" "$tree" || undo
swapped=1
ln -sfT -- "$tree/bin/tarvex" "$link" || undo
rm -rf -- "$new" ${old:+"$old"} || :
)";
    return "exec </dev/null\n"
           "if [ $# -gt 0 ]; then export LC_ALL=\"$1\"; else unset LC_ALL; fi\n"
           "lib=" +
           shell_word(lib) + " bin=" + shell_word(bin) + " tree=" + shell_word(lib / "tarvex") +
           " link=" + shell_word(bin / "tarvex") + " from=" + shell_word(s.temp_dir / "tarvex") +
           "\n" + std::string(steps);
}

struct Events {
    const InstallEvents& sink;

    void send(const std::string& event, const nlohmann::json& payload) const {
        // A lost event never stops the run.
        try {
            sink(event, payload);
        } catch (...) {
        }
    }
    void progress(int percent, std::string_view stage) const {
        send("install://progress", {{"percent", percent}, {"stage", stage}});
    }
    void output(std::string line) const { send("install://output", {{"line", std::move(line)}}); }
};

// received ÷ total × 65 + 5, truncated and brought into 0..255 like an unsigned 8-bit
// conversion.
int download_percent(std::uint64_t received, std::uint64_t total) {
    double percent = static_cast<double>(received) / static_cast<double>(total) * 65.0 + 5.0;
    if (!(percent > 0))
        return 0;
    return static_cast<int>(std::min(std::trunc(percent), 255.0));
}

platform::Status download_archive(const std::string& url, const fs::path& archive,
                                  const Events& events) {
    using S = platform::Status;
    platform::Fd file;
    std::uint64_t total = 0, received = 0;
    platform::DownloadRequest request;
    request.url = url;
    request.on_head = [&](const platform::DownloadHead& head) -> S {
        if (head.status < 200 || head.status > 299)
            return S::failure("Download failed: HTTP " + platform::status_text(head.status));
        total = head.content_length.value_or(0);
        file.reset(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.valid())
            return S::failure("Failed to create temp file: " + platform::errno_text(errno));
        return S::success();
    };
    request.on_chunk = [&](std::span<const char> chunk) -> S {
        if (int err = platform::write_all(file.get(), {chunk.data(), chunk.size()}))
            return S::failure("Write error: " + platform::errno_text(err));
        received += chunk.size();
        if (total != 0)
            events.progress(download_percent(received, total), "Downloading...");
        return S::success();
    };
    if (auto downloaded = platform::download(request); !downloaded) {
        const auto& failed = downloaded.error();
        if (failed.stopped)
            return S::failure(failed.text);
        return S::failure((failed.head_seen ? "Download error: " : "Download failed: ") +
                          failed.text);
    }
    if (!file.valid())
        return S::failure("Download failed: no response");
    if (int err = file.close())
        return S::failure("Write error: " + platform::errno_text(err));
    events.output("Download complete");
    return S::success();
}

// What the installation copies and links to: a directory "tarvex" (itself, not a link, which
// the copy would take over as a link) holding an executable regular file bin/tarvex, and no
// link in it that leads out of it: only that directory is copied, so a link to its siblings
// would point elsewhere once installed. Checked before the privileged step removes anything,
// so a bad archive leaves the installed tool.
platform::Status check_layout(const fs::path& extracted) {
    struct stat info;
    const fs::path tool_dir = extracted / "tarvex";
    if (::lstat(tool_dir.c_str(), &info) != 0)
        return platform::Status::failure("the archive has no directory tarvex");
    if (!S_ISDIR(info.st_mode))
        return platform::Status::failure("tarvex in the archive is not a directory");
    if (auto contained = platform::find_link_leading_out(tool_dir, "the tarvex directory");
        !contained)
        return contained;
    const fs::path tool = tool_dir / "bin" / "tarvex";
    if (::stat(tool.c_str(), &info) != 0)
        return platform::Status::failure("the archive has no file tarvex/bin/tarvex");
    if (!S_ISREG(info.st_mode))
        return platform::Status::failure("tarvex/bin/tarvex in the archive is not a regular file");
    if ((info.st_mode & 0111) == 0)
        return platform::Status::failure("tarvex/bin/tarvex in the archive is not executable");
    return platform::Status::success();
}

platform::Status extract_archive(const fs::path& archive, const fs::path& dest) {
    platform::Fd file;
    file.reset(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return platform::Status::failure("Failed to open tarball: " + platform::errno_text(errno));
    if (auto extracted = platform::extract_tar_gz(file.get(), dest); !extracted)
        return platform::Status::failure("Extraction failed: " +
                                         platform::utf8_lossy(extracted.error()));
    if (auto laid_out = check_layout(dest); !laid_out)
        return platform::Status::failure("Extraction failed: " +
                                         platform::utf8_lossy(laid_out.error()));
    return platform::Status::success();
}

// Lines of a child's standard error: split at line feeds, a carriage return before one
// dropped, no line after a final one.
std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == text.npos ? text.npos : end - start);
        if (end != text.npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (end == text.npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The failure's own message: standard error without our prompt's lines, trimmed.
std::string failure_detail(const std::string& err) {
    std::string detail;
    for (const auto& line : error_lines(err)) {
        if (line == "Password:")
            continue;
        detail += line;
        detail += '\n';
    }
    return trim_unicode_whitespace(detail);
}

platform::Status install_as_root(const InstallerSettings& s, const Password& password,
                                 const Events& events) {
    // -S: the password comes from standard input, never from an argument or the
    // environment. -k: cached credentials are not used, so the page's password is checked
    // every time, and none are left behind for others in this session to use.
    std::vector<std::string> args{"-S",
                                  "-k",
                                  "-p",
                                  std::string(password_prompt),
                                  "--",
                                  "/bin/bash",
                                  "-c",
                                  install_script(s),
                                  "tarvex-install"};
    if (const char* user_lc_all = std::getenv("LC_ALL"))
        args.emplace_back(user_lc_all);
    std::string input;
    input.reserve(password.text.size() + 1);
    input += password.text;
    input += '\n';
    platform::BlockingRunOptions options;
    options.input = input;
    // The three markers below are sudo's English messages.
    options.env = {{"LC_ALL", "C"}};
    auto run = platform::run_captured_blocking(s.sudo.string(), args, options);
    wipe(input);
    if (!run)
        return platform::Status::failure("Failed to run install: " + run.error());

    if (!run->out.empty())
        events.output(trim_unicode_whitespace(platform::utf8_lossy(run->out)));
    const std::string err = platform::utf8_lossy(run->err);
    for (auto& line : error_lines(err))
        if (!line.empty() && line.find("Password:") == std::string::npos)
            events.output(std::move(line));

    if (run->exited && run->exit_code == 0)
        return platform::Status::success();
    for (std::string_view marker : {"incorrect password", "Sorry", "Authentication"})
        if (err.find(marker) != std::string::npos)
            return platform::Status::failure("Incorrect password. Please try again.");
    return platform::Status::failure("Install failed: " + failure_detail(err));
}

void verify(const InstallerSettings& s, const Events& events) {
    platform::BlockingRunOptions options;
    options.time_limit = verify_time_limit;
    auto run = platform::run_captured_blocking((s.prefix / "bin" / "tarvex").string(),
                                               {"--version"}, options);
    if (run && run->exited && run->exit_code == 0)
        events.output("Verified: " + trim_unicode_whitespace(platform::utf8_lossy(run->out)));
    else
        events.output("Warning: could not verify binary, but install may still have succeeded");
}

// Steps 2 to 10 of a run, in the temporary directory made for it.
platform::Status download_and_install(const InstallerSettings& s, const Password& password,
                                      const Events& events) {
    events.progress(2, "Detecting platform...");
    events.output("Platform detected: " + std::string(platform_os) + "/" +
                  std::string(platform_arch));

    events.progress(3, "Preparing...");
    const std::string url = archive_url(s.release_origin);
    events.output("Downloading from " + url);
    const fs::path archive = s.temp_dir / "tarvex.tar.gz";
    if (auto downloaded = download_archive(url, archive, events); !downloaded)
        return downloaded;

    events.progress(72, "Extracting...");
    events.output("Extracting tarball...");
    if (auto extracted = extract_archive(archive, s.temp_dir); !extracted)
        return extracted;
    events.output("Extraction complete");

    events.progress(82, "Installing...");
    events.output("Installing to " + (s.prefix / "lib" / "tarvex").string() + "...");
    if (auto installed = install_as_root(s, password, events); !installed)
        return installed;

    events.progress(94, "Installing...");
    events.output("Symlink created at " + (s.prefix / "bin" / "tarvex").string());
    events.progress(97, "Verifying...");
    verify(s, events);
    return platform::Status::success();
}

std::atomic<bool> install_running{false};

} // namespace

InstallerSettings installer_settings(const Config& config) {
    InstallerSettings settings;
    settings.release_origin =
        config.release_origin.empty() ? "https://" + config.release_host : config.release_origin;
    settings.sudo = config.sudo_path;
    settings.prefix = config.install_prefix;
    settings.temp_dir = config.install_temp_dir;
    return settings;
}

std::string archive_url(const std::string& origin) {
    return origin + "/channels/stable/tarvex-" + std::string(platform_os) + "-" +
           std::string(platform_arch) + ".tar.gz";
}

void wipe(std::string& text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

Password::~Password() {
    wipe(text);
}

platform::Status run_install(const InstallerSettings& s, const Password& password,
                             const InstallEvents& sink) {
    using S = platform::Status;
    const Events events{sink};
    std::error_code ignored;
    fs::remove_all(s.temp_dir, ignored);
    // Must be a new directory: an entry the removal left behind is not taken over.
    if (::mkdir(s.temp_dir.c_str(), 0700) != 0)
        return S::failure("Failed to create temp dir: " + platform::errno_text(errno));

    // The directory goes at every end of the run: a failed one would otherwise keep the
    // whole download until the next run.
    if (auto outcome = download_and_install(s, password, events); !outcome) {
        fs::remove_all(s.temp_dir, ignored);
        return outcome;
    }
    events.progress(99, "Cleaning up...");
    fs::remove_all(s.temp_dir, ignored);
    events.progress(100, "Done!");
    events.output("🎉 Tarvex CLI installed successfully!");
    events.send("install://done", {{"success", true}});
    return S::success();
}

void start_install(InstallerSettings settings, std::unique_ptr<Password> password,
                   InstallEvents events, std::function<void(platform::Status outcome)> finished) {
    using S = platform::Status;
    if (install_running.exchange(true)) {
        finished(S::failure(std::string(install_running_error)));
        return;
    }
    try {
        std::thread([settings = std::move(settings), password = std::move(password),
                     events = std::move(events), finished]() mutable {
            auto outcome = run_install(settings, *password, events);
            password.reset();
            // Free again before the page hears the outcome, so it may try again at once.
            install_running = false;
            finished(std::move(outcome));
        }).detach();
    } catch (const std::system_error& e) {
        install_running = false;
        finished(S::failure("Failed to run install: " + std::string(e.what())));
    }
}

} // namespace tarvex::app
