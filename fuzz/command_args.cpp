// A command start's body and arguments: the first line is the command (the path's segment),
// the rest the JSON body. Whatever the input, the arguments hold what the body asked for,
// the configuration file is written owner-only, and nothing is left in the temporary
// directory once the run's directory is removed, as the run does.

#include "support.hpp"

#include "platform/http/json_body.hpp"
#include "server/command_args.hpp"
#include "server/command_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace http = tarvex::platform::http;
using tarvex::fuzz::finding;

// A file that cannot be opened reads as an empty string, which then shows up as a difference in
// the caller's comparison.
std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// lstat does not follow links, so a symlink in place of the directory or file fails the type test.
// Mode 0600 passes the mask; 0644 leaves 044 and fails.
bool owner_only(const fs::path& path, bool directory) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    const bool kind = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    return kind && (st.st_mode & 0077) == 0;
}

void check_arguments(const std::string& command, const nlohmann::json& body) {
    auto built = tarvex::server::build_args_with_tempfile(command, body);
    if (!built) {
        if (built.error().empty())
            finding("a refusal without a reason");
        return;
    }
    const auto& args = built->args;
    if (args.empty() || args.front() != command)
        finding("the arguments do not start with the command");
    if (command == "test") {
        if (args.size() != 1 || built->temp_dir)
            finding("\"test\" got more than its name");
        return;
    }
    if (!built->temp_dir)
        finding("no configuration directory for " + command);
    const fs::path dir = *built->temp_dir;
    const fs::path file = dir / "tarvex.jsonc";
    if (dir.parent_path() != tarvex::fuzz::fixture().temp_base)
        finding("the configuration directory is outside the temporary directory");
    if (!owner_only(dir, true) || !owner_only(file, false))
        finding("the configuration is readable by others");
    std::string expected = "[]";
    if (command != "init") {
        if (!body.is_object() || !body.contains("config"))
            finding("arguments built without a configuration");
        expected = tarvex::server::pretty_config(body.at("config"));
    }
    if (file_text(file) != expected)
        finding("the configuration file differs from the body's");
    // The last "-p" is the one before the file: the command itself and the resource types
    // come earlier and may be "-p" too.
    auto p = std::find(args.rbegin(), args.rend(), "-p");
    if (p == args.rend() || p == args.rbegin() || *std::prev(p) != file.string())
        finding("the arguments do not name the configuration file");
    const bool reads_back = command == "init" || command == "import" || command == "refresh";
    if (built->read_back != reads_back)
        finding("read-back set wrongly for " + command);
    tarvex::server::remove_run_dir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& fixture = tarvex::fuzz::fixture();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    // Without a newline the position is npos, and substr takes the whole input as the command,
    // leaving the body empty. "init\n{}" gives the command "init" and the body "{}".
    const std::string command(input.substr(0, newline));
    http::Request req;
    req.method = "POST";
    req.headers.push_back({"content-type", "application/json"});
    if (newline != std::string_view::npos)
        req.body = input.substr(newline + 1);

    auto body = http::json_body(req);
    if (body) {
        // A terminal runs the shell, with no arguments and no configuration.
        if (command != "terminal")
            check_arguments(command, body->value);
    } else if (body.error().status != 400) {
        // Method and content type are fixed above, so only the body's text can be at fault, and
        // 400 is the one status accepted for that.
        finding("a JSON body refused with " + std::to_string(body.error().status));
    }
    fixture.settle();
    return 0;
}
