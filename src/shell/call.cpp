// A page call's answer (Reply) and the readers of its arguments.
#include "shell/call.hpp"

#include <mutex>

namespace tarvex::shell {

struct Reply::State {
    explicit State(AppHandle a) : app(std::move(a)) {}

    std::string command;
    AppHandle app;
    std::mutex mutex;
    Complete complete; // emptied by the first answer

    // Runs when the last copy of the Reply goes, so no other thread can hold this state and no
    // lock is needed. The members are still alive in the destructor's body, which lets finish use
    // app.
    ~State() {
        if (complete)
            finish(std::move(complete), false, "Command " + command + " ended without an answer");
    }

    Complete take() {
        std::lock_guard lock(mutex);
        // A moved-from std::function may still hold something, so it is emptied explicitly. Later
        // calls and the destructor rely on that to see that the answer was given.
        Complete taken = std::move(complete);
        complete = nullptr;
        return taken;
    }

    // Through the deliveries' own queue: a command that emits events and then answers must
    // not have its answer reach the page first (the page would see an install fail before
    // the lines that say why).
    void finish(Complete complete, bool ok, std::string text) const {
        app.answer(
            [complete = std::move(complete), ok, text = std::move(text)] { complete(ok, text); });
    }
};

Reply::Reply(std::string command, Complete complete, AppHandle app)
    : state_(std::make_shared<State>(std::move(app))) {
    state_->command = std::move(command);
    state_->complete = std::move(complete);
}

void Reply::resolve(const nlohmann::json& value) const {
    if (!state_)
        return;
    // take has released the mutex before finish runs, so the answer is never queued under the
    // lock. The replace handler keeps dump from throwing on a string that is not valid UTF-8.
    if (auto complete = state_->take())
        state_->finish(std::move(complete), true,
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject(std::string message) const {
    if (!state_)
        return;
    if (auto complete = state_->take())
        state_->finish(std::move(complete), false, std::move(message));
}

namespace {

std::string bad_arg(std::string_view command, std::string_view name, std::string_view expected) {
    return "Invalid argument " + std::string(name) + " for command " + std::string(command) +
           ": expected " + std::string(expected);
}

std::string bad_arg(const Call& call, std::string_view name, std::string_view expected) {
    return bad_arg(call.command, name, expected);
}

std::string nul_in(const Call& call, std::string_view name) {
    return "Invalid argument " + std::string(name) + " for command " + call.command +
           ": it contains a NUL character";
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

} // namespace

const nlohmann::json& arg_of(const Call& call, std::string_view name) {
    static const nlohmann::json absent;
    auto it = call.args.find(name);
    return it == call.args.end() ? absent : *it;
}

platform::Result<std::string> string_value(const Call& call, const nlohmann::json& value,
                                           std::string_view name) {
    if (!value.is_string())
        return platform::Result<std::string>::failure(bad_arg(call, name, "a string"));
    return value.get<std::string>();
}

platform::Result<std::string> string_arg(const Call& call, std::string_view name) {
    return string_value(call, arg_of(call, name), name);
}

platform::Result<bool> bool_value(const Call& call, const nlohmann::json& value,
                                  std::string_view name) {
    if (!value.is_boolean())
        return platform::Result<bool>::failure(bad_arg(call, name, "true or false"));
    return value.get<bool>();
}

platform::Result<bool> bool_arg(const Call& call, std::string_view name) {
    return bool_value(call, arg_of(call, name), name);
}

platform::Result<std::string> path_arg(const Call& call, std::string_view name) {
    auto text = string_arg(call, name);
    if (text && has_nul(*text))
        return platform::Result<std::string>::failure(nul_in(call, name));
    return text;
}

platform::Result<std::string> optional_path_arg(const Call& call, std::string_view name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || it->is_null())
        return std::string();
    return path_arg(call, name);
}

platform::Result<std::vector<std::string>> path_list_arg(const Call& call, std::string_view name) {
    using R = platform::Result<std::vector<std::string>>;
    auto it = call.args.find(name);
    if (it == call.args.end() || !it->is_array())
        return R::failure(bad_arg(call, name, "an array of strings"));
    std::vector<std::string> list;
    list.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_string())
            return R::failure(bad_arg(call, name, "an array of strings"));
        const auto& text = item.get_ref<const std::string&>();
        if (has_nul(text))
            return R::failure(nul_in(call, name));
        list.push_back(text);
    }
    return list;
}

platform::Result<std::uint64_t> id_value(const Call& call, const nlohmann::json& value,
                                         std::string_view name) {
    // Page ids are small positive integers; a float that happens to be whole is one too.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0)
        return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (d >= 1 && d <= 9007199254740991.0 &&
            d == static_cast<double>(static_cast<std::uint64_t>(d)))
            return static_cast<std::uint64_t>(d);
    }
    return platform::Result<std::uint64_t>::failure(bad_arg(call, name, "a positive integer id"));
}

platform::Result<std::uint64_t> id_arg(const Call& call, std::string_view name) {
    return id_value(call, arg_of(call, name), name);
}

platform::Result<PageChannel> channel_value(const Call& call, const nlohmann::json& value,
                                            std::string_view name) {
    auto id = id_value(call, value, name);
    if (!id)
        return platform::Result<PageChannel>::failure(id.error());
    return PageChannel{call.app, call.page, *id};
}

platform::Result<PageChannel> channel_arg(const Call& call, std::string_view name) {
    return channel_value(call, arg_of(call, name), name);
}

std::optional<std::string> byte_array(const nlohmann::json& value, std::size_t limit) {
    // The size is checked before anything is reserved, so an oversized array costs no allocation.
    // An empty array is valid and gives an empty string.
    if (!value.is_array() || value.size() > limit)
        return std::nullopt;
    std::string out;
    out.reserve(value.size());
    for (const auto& b : value) {
        // [72, 105] gives "Hi"; 256, -1 and 1.0 each refuse the whole array.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return std::nullopt;
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

std::optional<HeaderList> header_list(const nlohmann::json& value) {
    HeaderList list;
    if (value.is_null())
        return list;
    auto add = [&](const nlohmann::json& name, const nlohmann::json& v) {
        if (!name.is_string() || !v.is_string())
            return false;
        auto n = name.get<std::string>(), t = v.get<std::string>();
        // A name or value that could split the request head is no header.
        if (n.empty() || n.find_first_of(":\r\n \t") != std::string::npos ||
            t.find_first_of("\r\n") != std::string::npos)
            return false;
        list.emplace_back(n, t);
        return true;
    };
    // Starts false for a string, number or boolean, so those end as nullopt. One bad entry clears
    // it for good, and no partial list is returned.
    bool ok = value.is_object() || value.is_array();
    // Both forms go through add, so they obey the same rules. The array form keeps repeated names
    // in the order given.
    if (value.is_object())
        for (auto it = value.begin(); ok && it != value.end(); ++it)
            ok = add(nlohmann::json(it.key()), it.value());
    else if (value.is_array())
        for (const auto& pair : value)
            ok = ok && pair.is_array() && pair.size() == 2 && add(pair[0], pair[1]);
    if (!ok)
        return std::nullopt;
    return list;
}

platform::Result<HeaderList> headers_value(std::string_view command, const nlohmann::json& value,
                                           std::string_view name) {
    if (auto list = header_list(value))
        return std::move(*list);
    return platform::Result<HeaderList>::failure(bad_arg(command, name, "string names and values"));
}

} // namespace tarvex::shell
