// The dashboard's looks at the installed tarvex tool: whether it is there, and its version.

#include "app/cli_probe.hpp"

#include "platform/child_process.hpp"
#include "platform/utf8.hpp"

#include <sys/stat.h>

namespace tarvex::app {

// The path is taken by value because the coroutine's body runs only once awaited, when a caller's
// temporary could already be gone.
boost::asio::awaitable<std::optional<std::string>> get_tarvex_version(std::filesystem::path cli) {
    std::string program = cli.string();
    std::vector<std::string> args{"--version"};
    auto running = platform::run_captured(std::move(program), std::move(args));
    auto run = co_await std::move(running);
    if (!run || !run->exited || run->exit_code != 0)
        co_return std::nullopt;
    co_return trim_unicode_whitespace(platform::utf8_lossy(run->out));
}

bool is_tarvex_installed(const std::filesystem::path& cli) {
    struct stat info;
    // A directory or a file that cannot be executed counts too; a dangling link does not, nor does
    // a path that cannot be reached.
    return ::stat(cli.c_str(), &info) == 0;
}

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at i, and its length.
std::pair<char32_t, std::size_t> decode_at(const std::string& s, std::size_t i) {
    // Plain char may be signed, and a lead byte such as 0xc2 would then be negative and pass for
    // ASCII.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80)
        return {c, 1};
    // The lead byte alone decides the length, and the following bytes are read unchecked. For c2
    // a0 this gives (0x02 << 6) | 0x20 = 0xa0, the no-break space.
    if (c < 0xe0)
        return {static_cast<char32_t>(((c & 0x1f) << 6) | (b(i + 1) & 0x3f)), 2};
    if (c < 0xf0)
        return {static_cast<char32_t>(((c & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) |
                                      (b(i + 2) & 0x3f)),
                3};
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) |
                                  ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f)),
            4};
}

} // namespace

std::string trim_unicode_whitespace(const std::string& text) {
    // Split into code points once; the text is valid UTF-8 here.
    std::vector<std::pair<std::size_t, std::size_t>> points; // (offset, length)
    std::vector<bool> white;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = decode_at(text, i);
        points.emplace_back(i, n);
        white.push_back(is_white_space(c));
        i += n;
    }
    std::size_t first = 0, last = points.size();
    while (first < last && white[first])
        ++first;
    while (last > first && white[last - 1])
        --last;
    // Empty or all-white text ends here, which keeps points[last - 1] below within bounds.
    if (first == last)
        return {};
    // Back from code points to bytes: for a no-break space, "v1" and a line feed, first is 1 and
    // last is 3, so begin is 2, end is 4 and "v1" remains.
    std::size_t begin = points[first].first;
    std::size_t end = points[last - 1].first + points[last - 1].second;
    return text.substr(begin, end - begin);
}

} // namespace tarvex::app
