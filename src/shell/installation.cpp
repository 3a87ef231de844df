// How this executable was installed: AppImage, Debian package or a plain file.
#include "shell/installation.hpp"

#include "platform/child_process.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace tarvex::shell {

namespace fs = std::filesystem;

namespace {

// dpkg-query takes wildcards in its pattern; the path must match only itself.
std::string dpkg_pattern(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

BundleType bundle_type() {
    const char* image = std::getenv("APPIMAGE");
    const char* mount = std::getenv("APPDIR");
    struct stat st {};
    if (image && *image && mount && *mount && stat(image, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string dir = mount;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        std::string exe = executable_path().string();
        // The slash after the prefix is required: with the mount "/mnt/a", "/mnt/a/x" is inside
        // but "/mnt/ab/x" is not. Trailing slashes were stripped above so that this index lands on
        // the separator.
        if (exe.size() > dir.size() && exe.compare(0, dir.size(), dir) == 0 &&
            exe[dir.size()] == '/')
            return BundleType::AppImage;
    }
    return BundleType::Binary;
}

fs::path executable_path() {
    std::error_code ec;
    // With the error code, a failed read gives an empty path instead of an exception, and
    // bundle_type then answers Binary.
    std::string path = fs::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

boost::asio::awaitable<bool> owned_by_package(fs::path file) {
    std::error_code ec;
    if (!fs::exists("/usr/bin/dpkg-query", ec))
        co_return false;
    std::string program = "/usr/bin/dpkg-query";
    std::vector<std::string> args{"-S", dpkg_pattern(file.string())};
    auto running = platform::run_captured(std::move(program), std::move(args));
    auto run = co_await std::move(running);
    if (!run || !run->exited || run->exit_code != 0)
        co_return false;
    // "package[, package]: /path" per owning package; diversions are reported apart.
    std::string_view out = run->out;
    while (!out.empty()) {
        auto end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == out.npos ? std::string_view() : out.substr(end + 1);
        // Searching for colon and space skips the colon of an architecture suffix, as in
        // "libc6:amd64: /path".
        auto colon = line.find(": ");
        if (line.starts_with("diversion ") || colon == line.npos)
            continue;
        // Compared with the plain path, since the backslashes were only for the query's pattern.
        if (line.substr(colon + 2) == file.string())
            co_return true;
    }
    co_return false;
}

} // namespace tarvex::shell
