#include "app/page_commands.hpp"

#include "app/cli_probe.hpp"
#include "app/self_update.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarvex::app {

namespace {

// Both probes run on the runtime: a tool that never exits must not freeze the windows.
boost::asio::awaitable<void> version_probe(std::filesystem::path cli, shell::Reply reply) {
    auto probing = get_tarvex_version(std::move(cli)); // bound first, for g++ 12
    auto version = co_await std::move(probing);
    reply.resolve(version ? nlohmann::json(*version) : nlohmann::json());
}

boost::asio::awaitable<void> installed_probe(std::filesystem::path cli, shell::Reply reply) {
    reply.resolve(is_tarvex_installed(cli));
    co_return;
}

} // namespace

bool handle_page_command(const Config& config, shell::Call& call) {
    const std::string& name = call.command;
    if (name == "get_tarvex_version") {
        boost::asio::co_spawn(platform::runtime_executor(),
                              version_probe(config.cli_path, call.reply), boost::asio::detached);
        return true;
    }
    if (name == "is_tarvex_installed") {
        boost::asio::co_spawn(platform::runtime_executor(),
                              installed_probe(config.cli_path, call.reply), boost::asio::detached);
        return true;
    }
    if (name == "install_tarvex") {
        if (auto password = shell::string_arg(call, "password"); !password)
            call.reply.reject(password.error());
        else
            call.reply.reject("Installing the Tarvex CLI is not available in this version yet");
        return true;
    }
    if (name == "check_for_updates") {
        start_check_for_updates(call);
        return true;
    }
    return false;
}

} // namespace tarvex::app
