// The program's own page commands, handed to the tool probes, the installer and the update check.

#include "app/page_commands.hpp"

#include "app/cli_probe.hpp"
#include "app/installer.hpp"
#include "app/self_update.hpp"
#include "platform/runtime.hpp"

namespace tarvex::app {

namespace {

// Both probes run on the runtime: a tool that never exits must not freeze the windows.
boost::asio::awaitable<void> version_probe(std::filesystem::path cli, shell::Reply reply) {
    auto probing = get_tarvex_version(std::move(cli));
    auto version = co_await std::move(probing);
    // A missing version is answered with null rather than a rejection, so the page has to test the
    // value.
    reply.resolve(version ? nlohmann::json(*version) : nlohmann::json());
}

boost::asio::awaitable<void> installed_probe(std::filesystem::path cli, shell::Reply reply) {
    reply.resolve(is_tarvex_installed(cli));
    // Nothing here suspends; this co_return is what makes the function a coroutine, so the probe
    // runs on the runtime and not in the caller.
    co_return;
}

// The password is taken out of the call's arguments into its one owner, and the copy there
// is overwritten.
void start_install_command(const Config& config, shell::Call& call) {
    auto given = call.args.find("password");
    if (given == call.args.end() || !given->is_string()) {
        call.reply.reject(shell::string_arg(call, "password").error());
        return;
    }
    // A reference into the arguments themselves, so that wipe reaches the stored bytes.
    auto& text = given->get_ref<std::string&>();
    auto password = std::make_unique<Password>(text);
    wipe(text);
    // Both callbacks hold copies of what they need, because they can run on the install's thread
    // after this function has returned.
    start_install(
        installer_settings(config), std::move(password),
        [app = call.app](const std::string& event, const nlohmann::json& payload) {
            app.emit(event, payload);
        },
        [reply = call.reply](platform::Status outcome) {
            if (!outcome)
                reply.reject(outcome.error());
            else
                reply.resolve(nullptr);
        });
}

} // namespace

bool handle_page_command(const Config& config, shell::Call& call) {
    const std::string& name = call.command;
    if (name == "get_tarvex_version") {
        platform::spawn(platform::runtime_executor(), "get_tarvex_version",
                        version_probe(config.cli_path, call.reply));
        return true;
    }
    if (name == "is_tarvex_installed") {
        platform::spawn(platform::runtime_executor(), "is_tarvex_installed",
                        installed_probe(config.cli_path, call.reply));
        return true;
    }
    if (name == "install_tarvex") {
        start_install_command(config, call);
        return true;
    }
    if (name == "check_for_updates") {
        // A refusal still returns true: true means the name was recognised, not that the command
        // succeeded.
        if (!config.self_update)
            call.reply.reject(self_update_disabled);
        else
            start_check_for_updates(call);
        return true;
    }
    return false;
}

} // namespace tarvex::app
