#pragma once

#include "platform/result.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::shell {

// The answer to one page call. Copies share it; the first answer wins and later ones are
// dropped. From any thread: the answer is carried to the page on the GTK thread, behind the
// events and callback values queued for pages before it. A call whose every copy is gone
// unanswered is rejected, so the page's promise never hangs.
class Reply {
  public:
    // Completes the page's promise on the GTK thread: (true, JSON text) or (false, error).
    using Complete = std::function<void(bool ok, const std::string& text)>;

    Reply() = default;
    // `app` carries the answer, in order with what it delivers.
    Reply(std::string command, Complete complete, AppHandle app);

    void resolve(const nlohmann::json& value) const;
    void reject(std::string message) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// One call of a command from a page, delivered on the GTK thread after the capability
// admitted it.
struct Call {
    std::string command;
    nlohmann::json args = nlohmann::json::object(); // always an object
    std::string window_label;
    std::string page_url;
    PageTarget page;
    AppHandle app;
    Reply reply;
};

// A stock command; it answers through call.reply, now or later.
using CommandHandler = std::function<void(Call& call)>;
// The program's own commands: true when the name is one of them (and the call was taken
// care of), false to let the shell answer "Command {} not found".
using InvokeHandler = std::function<bool(Call& call)>;

// Values sent to one callback the page made with __DESKTOP__.callback(fn), in order.
struct PageChannel {
    AppHandle app;
    PageTarget target;
    std::uint64_t callback = 0;

    void send(const nlohmann::json& value) const { app.deliver(target, callback, value); }
    // `value_json`: the value already written as valid JSON text.
    void send_json_text(std::string value_json) const {
        app.deliver_json_text(target, callback, std::move(value_json));
    }
};

// Argument readers with the rejection text a page sees on bad input. Each reads either the
// call's argument of that name or a value found elsewhere (an option inside an object, an
// entry of a list) that the error text still calls `name`; the call gives the command's name
// to that text. An absent argument reads as null.
const nlohmann::json& arg_of(const Call& call, std::string_view name);

platform::Result<std::string> string_value(const Call& call, const nlohmann::json& value,
                                           std::string_view name);
platform::Result<std::uint64_t> id_value(const Call& call, const nlohmann::json& value,
                                         std::string_view name);
platform::Result<PageChannel> channel_value(const Call& call, const nlohmann::json& value,
                                            std::string_view name);
platform::Result<bool> bool_value(const Call& call, const nlohmann::json& value,
                                  std::string_view name);

platform::Result<std::string> string_arg(const Call& call, std::string_view name);
platform::Result<std::uint64_t> id_arg(const Call& call, std::string_view name);
platform::Result<PageChannel> channel_arg(const Call& call, std::string_view name);
platform::Result<bool> bool_arg(const Call& call, std::string_view name);

// Arguments that name a file or a path. A NUL inside one would end the name early wherever
// the system reads it, so such a text is refused rather than cut. Every command whose
// argument names a file or a path reads it through one of these.
platform::Result<std::string> path_arg(const Call& call, std::string_view name);
// The same where the argument may be absent or null: an empty text then.
platform::Result<std::string> optional_path_arg(const Call& call, std::string_view name);
// An array of them.
platform::Result<std::vector<std::string>> path_list_arg(const Call& call, std::string_view name);

// Bytes from the page as a JSON array of integers 0 to 255, at most `limit` of them;
// nullopt for anything else.
std::optional<std::string> byte_array(const nlohmann::json& value, std::size_t limit);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Request headers from the page: null, an object, or [name, value] pairs, all strings that
// cannot split a request head. Nullopt for anything else.
std::optional<HeaderList> header_list(const nlohmann::json& value);
// The same, with the rejection text naming the argument by its full name
// ("clientConfig.headers") and the command as the page knows it.
platform::Result<HeaderList> headers_value(std::string_view command, const nlohmann::json& value,
                                           std::string_view name);

} // namespace tarvex::shell
