// The "process" group: exit with a code, and restart.
#include "shell/plugins/process.hpp"

#include "platform/spawn.hpp"
#include "shell/installation.hpp"
#include "shell/scripts.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace tarvex::shell {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string restart_program() {
    // Started from an AppImage, the executable lives on the image's mount, which goes away
    // with this process: the image itself is what starts the application again.
    if (bundle_type() == BundleType::AppImage)
        return std::getenv("APPIMAGE");
    // An update that put a new file in place of the running one leaves /proc/self/exe on
    // the old, deleted file; the installed path starts the new version.
    std::string path = executable_path().string();
    if (!path.empty() && access(path.c_str(), X_OK) == 0)
        return path;
    return "/proc/self/exe";
}

namespace {

platform::Result<int> code_arg(const Call& call) {
    auto it = call.args.find("code");
    if (it != call.args.end()) {
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
            it->get<std::int64_t>() <= 255)
            return static_cast<int>(it->get<std::int64_t>());
        if (it->is_number_float()) {
            double d = it->get<double>();
            if (d >= 0 && d <= 255 && d == static_cast<double>(static_cast<int>(d)))
                return static_cast<int>(d);
        }
    }
    // An exit status is one byte: a larger code would reach the parent as another number,
    // 256 as success.
    return platform::Result<int>::failure("Invalid argument code for command " + call.command +
                                          ": expected an integer from 0 to 255");
}

void exit(Call& call) {
    auto code = code_arg(call);
    if (!code) {
        call.reply.reject(code.error());
        return;
    }
    call.reply.resolve(nullptr);
    call.app.exit(*code);
}

void restart(Call& call) {
    std::string program = restart_program();
    auto args = own_arguments();
    if (args.empty()) {
        call.reply.reject("Restart failed: cannot read this process's arguments");
        return;
    }
    platform::SpawnOptions options;
    options.null_stdin = false;
    options.new_session = true;
    options.reap = false; // this process ends now; the new one is nobody's child to wait for
    auto pid = platform::spawn_detached(program, args, environ, options);
    if (!pid) {
        call.reply.reject("Restart failed: " + pid.error());
        return;
    }
    call.reply.resolve(nullptr);
    call.app.exit(0);
}

} // namespace

Plugin process_plugin() {
    Plugin plugin;
    plugin.name = "process";
    plugin.commands = {{"exit", exit}, {"restart", restart}};
    plugin.page_script = scripts::process;
    return plugin;
}

} // namespace tarvex::shell
