// The updater's page commands. The facility holds one record: the update the last check
// found, under a fresh id, with the package once downloaded. A newer check replaces it (and
// removes a package downloaded for it), and so does the document that made it going away.
#include "shell/plugins/updater.hpp"
#include "platform/runtime.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"

#include <boost/asio/post.hpp>
#include <glib.h>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

struct Record {
    std::uint64_t rid = 0;
    std::uint64_t window_id = 0;
    Updater updater;
    Update update;
    std::shared_ptr<Package> package;
    bool busy = false; // a download or install is running
};

// The facility's record, made by updater_plugin() and held by its commands. Runtime
// thread only: every entry checks it.
struct Records {
    std::shared_ptr<Record> last;
    std::uint64_t next_rid = 1;
};
using RecordsPtr = std::shared_ptr<Records>;

json update_json(const Record& record) {
    return {{"rid", record.rid},
            {"currentVersion", record.update.current_version},
            {"version", record.update.version},
            {"date", record.update.date.empty() ? json() : json(record.update.date)},
            {"body", record.update.notes},
            {"rawJson", record.update.manifest}};
}

asio::awaitable<void> run_check(RecordsPtr records, Updater updater, std::uint64_t window_id,
                                Reply reply) {
    auto checking = check_update(updater);
    auto found = co_await std::move(checking);
    platform::require_runtime_thread("updater check");
    if (!found) {
        reply.reject(found.error());
        co_return;
    }
    if (!*found) {
        reply.resolve(nullptr);
        co_return;
    }
    auto record = std::make_shared<Record>();
    record->rid = records->next_rid++;
    record->window_id = window_id;
    record->updater = std::move(updater);
    record->update = std::move(**found);
    records->last = record;
    g_debug("updater: found %s, held as update %llu", record->update.version.c_str(),
            static_cast<unsigned long long>(record->rid));
    reply.resolve(update_json(*record));
}

// The page's progress callback: "Started" with the announced length, "Progress" per chunk,
// "Finished" after the last one.
struct Progress {
    PageChannel channel;
    std::shared_ptr<bool> started = std::make_shared<bool>(false);

    void start(std::optional<std::uint64_t> total) const {
        if (*started)
            return;
        *started = true;
        channel.send(
            {{"event", "Started"}, {"data", {{"contentLength", total ? json(*total) : json()}}}});
    }
};

enum class Step { Download, Install, DownloadAndInstall };

asio::awaitable<void> run_step(std::shared_ptr<Record> record, Step step,
                               std::optional<PageChannel> channel, Reply reply) {
    record->busy = true;
    if (step != Step::Install) {
        record->package.reset();
        ChunkCallback on_chunk;
        FinishCallback on_finish;
        if (channel) {
            Progress progress{*channel};
            on_chunk = [progress](std::size_t length, std::optional<std::uint64_t> total) {
                progress.start(total);
                progress.channel.send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
            };
            on_finish = [progress] {
                progress.start(std::nullopt);
                progress.channel.send({{"event", "Finished"}});
            };
        }
        auto downloading = download_update(record->updater, record->update, std::move(on_chunk),
                                           std::move(on_finish));
        auto package = co_await std::move(downloading);
        if (!package) {
            record->busy = false;
            reply.reject(package.error());
            co_return;
        }
        record->package = *package;
    }
    if (step != Step::Download) {
        auto installing = install_update(record->updater, record->update, record->package);
        auto installed = co_await std::move(installing);
        record->package.reset();
        if (!installed) {
            record->busy = false;
            reply.reject(installed.error());
            co_return;
        }
    }
    record->busy = false;
    reply.resolve(nullptr);
}

// A build whose updates come from the system's packages names the reason in the settings'
// "disabled"; every command is refused with it before anything else is done.
bool refused_as_disabled(Call& call) {
    Shell* shell = call.app.shell();
    if (!shell)
        return false;
    auto reason =
        shell->context.plugin_config.value("updater", json::object()).value("disabled", "");
    if (reason.empty())
        return false;
    call.reply.reject(reason);
    return true;
}

void check(const RecordsPtr& records, Call& call) {
    if (refused_as_disabled(call))
        return;
    auto updater = updater_of(call.app);
    if (!updater) {
        call.reply.reject(updater.error());
        return;
    }
    platform::spawn(platform::runtime_executor(), "updater check",
                    run_check(records, std::move(*updater), call.page.window_id, call.reply));
}

void start_step(const RecordsPtr& records, Call& call, Step step) {
    if (refused_as_disabled(call))
        return;
    auto rid = id_arg(call, "rid");
    if (!rid) {
        call.reply.reject(rid.error());
        return;
    }
    std::optional<PageChannel> channel;
    if (step != Step::Install) {
        auto given = channel_arg(call, "onEvent");
        if (!given) {
            call.reply.reject(given.error());
            return;
        }
        channel = *given;
    }
    asio::post(platform::runtime_executor(),
               [records, rid = *rid, step, channel, reply = call.reply] {
                   platform::require_runtime_thread("updater step");
                   std::shared_ptr<Record> record = records->last;
                   if (!record || record->rid != rid) {
                       reply.reject("Update " + std::to_string(rid) +
                                    " is not the last one found; check "
                                    "for updates again");
                       return;
                   }
                   if (record->busy) {
                       reply.reject("Update " + std::to_string(rid) +
                                    " is already being downloaded or "
                                    "installed");
                       return;
                   }
                   if (step == Step::Install && !record->package) {
                       reply.reject("Update " + std::to_string(rid) + " has not been downloaded");
                       return;
                   }
                   platform::spawn(platform::runtime_executor(), "updater download or install",
                                   run_step(record, step, channel, reply));
               });
}

} // namespace

Plugin updater_plugin() {
    auto records = std::make_shared<Records>();
    Plugin plugin;
    plugin.name = "updater";
    plugin.commands = {
        {"check", [records](Call& call) { check(records, call); }},
        {"download", [records](Call& call) { start_step(records, call, Step::Download); }},
        {"install", [records](Call& call) { start_step(records, call, Step::Install); }},
        {"download_and_install",
         [records](Call& call) { start_step(records, call, Step::DownloadAndInstall); }}};
    plugin.page_script = scripts::updater;
    plugin.document_gone = [records](std::uint64_t window_id) {
        asio::post(platform::runtime_executor(), [records, window_id] {
            platform::require_runtime_thread("updater document_gone");
            auto& last = records->last;
            if (last && last->window_id == window_id && !last->busy) {
                g_debug("updater: update %llu went with its document",
                        static_cast<unsigned long long>(last->rid));
                last.reset();
            }
        });
    };
    return plugin;
}

} // namespace tarvex::shell
