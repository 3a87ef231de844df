// The update check the page asks for: a newer version found, downloaded and installed, each step
// told to the page.

#include "app/self_update.hpp"

#include "platform/runtime.hpp"

#include <atomic>
#include <memory>

namespace tarvex::app {

namespace {

// Two installs at once would race to replace the same file; the second call is refused.
std::atomic<bool> running{false};

boost::asio::awaitable<void> run(platform::Result<shell::Updater> updater, shell::AppHandle app,
                                 shell::Reply reply) {
    EmitEvent emit = [app](const std::string& event, const nlohmann::json& payload) {
        app.emit(event, payload);
    };
    auto checking = check_for_updates(std::move(updater), std::move(emit));
    auto checked = co_await std::move(checking);
    // Released before the reply is settled, so a page that calls again as soon as it hears back is
    // not refused.
    running = false;
    if (!checked)
        reply.reject(checked.error());
    else
        reply.resolve(nullptr);
}

} // namespace

std::uint8_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total)
        return 0;
    // For example, 1 of 3 bytes gives 33.3 and returns 33, while 300 of 100 gives 300 and returns
    // 255.
    double percent = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
    if (!(percent > 0)) // also NaN, for 0 of 0
        return 0;
    // Converting a double outside the target's range is undefined behaviour, so the clamp has to
    // come before the cast.
    if (percent >= 255)
        return 255;
    return static_cast<std::uint8_t>(percent);
}

boost::asio::awaitable<platform::Status> check_for_updates(platform::Result<shell::Updater> updater,
                                                           EmitEvent emit) {
    // A failed updater is reported from here, so it takes the same path as other errors and the
    // flag is still released.
    if (!updater)
        co_return platform::Status::failure(updater.error());
    auto checking = shell::check_update(*updater);
    auto found = co_await std::move(checking);
    if (!found)
        co_return platform::Status::failure(found.error());
    // Two layers: the outer result says whether the check worked, the inner value whether there is
    // an update.
    if (!*found)
        co_return platform::Status::success();
    shell::Update update = std::move(**found);
    emit("update://available", {{"version", update.version}});

    // Counted on the download's thread, which runs the callbacks one after another.
    auto received = std::make_shared<std::uint64_t>(0);
    // The count sits behind a shared pointer, so copies of the callback add to one total instead
    // of each keeping their own.
    shell::ChunkCallback on_chunk = [emit, received](std::size_t length,
                                                     std::optional<std::uint64_t> total) {
        *received += length;
        emit("update://progress", {{"percent", progress_percent(*received, total)}});
    };
    shell::FinishCallback on_finish = [emit] { emit("update://ready", nlohmann::json::object()); };
    auto installing = shell::download_and_install(std::move(*updater), std::move(update),
                                                  std::move(on_chunk), std::move(on_finish));
    auto installed = co_await std::move(installing);
    co_return installed;
}

void start_check_for_updates(shell::Call& call) {
    // exchange tests and claims the flag in one step, so of two simultaneous calls just one sees
    // false; the refused call leaves it set for the run that owns it.
    if (running.exchange(true)) {
        call.reply.reject("An update check is already running");
        return;
    }
    auto updater = shell::updater_of(call.app);
    platform::spawn(platform::runtime_executor(), "check_for_updates",
                    run(std::move(updater), call.app, call.reply));
}

} // namespace tarvex::app
