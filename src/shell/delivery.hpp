#pragma once

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _JSCContext JSCContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tarvex::shell {

struct Shell;

// The message a document's bridge keeps waiting for what is delivered to it, at most one per
// window (a window shows one document at a time). Its answer crosses into the page sooner
// than an evaluation does. GTK thread only.
class WaitingReceives {
  public:
    WaitingReceives() = default;
    WaitingReceives(const WaitingReceives&) = delete;
    WaitingReceives& operator=(const WaitingReceives&) = delete;
    ~WaitingReceives();

    // Keeps the document's message (taking a reference to both), in place of any earlier
    // one of its window.
    void hold(Shell& shell, const PageTarget& target, JSCContext* context,
              WebKitScriptMessageReply* reply);
    // Answers the document's waiting message with the text; false when none waits.
    bool answer(const PageTarget& target, const std::string& text);
    // Lets go of every waiting message.
    void clear();

  private:
    struct Waiting {
        PageTarget target;
        JSCContext* context;
        WebKitScriptMessageReply* reply;
    };
    static void release(Waiting& waiting);
    std::vector<Waiting> waiting_;
};

// Values for page callbacks gathered during one main-loop turn: sent per document in
// deliveries of bounded size, each value whole and in order. A small one goes as the answer
// to its document's waiting message when one waits, the others as evaluations.
class DeliveryBatch {
  public:
    explicit DeliveryBatch(WaitingReceives* receives = nullptr) : receives_(receives) {}
    void add(const PageTarget& target, std::uint64_t callback, const nlohmann::json& value);
    // `value_json` is the value already written as JSON text (valid UTF-8, as JSON is).
    void add_json_text(const PageTarget& target, std::uint64_t callback,
                       std::string_view value_json);
    void send(Shell& shell);

  private:
    WaitingReceives* receives_;
    // Per document, its evaluations' texts, the last one still open: "[" and the
    // "[callback,value]" items so far, joined by commas.
    std::vector<std::pair<PageTarget, std::vector<std::string>>> per_document_;
};

// Whether a delivery waits a moment to gather company. Under a stream a millisecond gathers
// many messages into one evaluation, whose cost in both processes is mostly per evaluation.
// Only under a stream: a keystroke's echo comes just after its send's answer went, and
// waiting there would hold a lone message for the whole millisecond.
class DeliveryPace {
  public:
    using Clock = std::chrono::steady_clock;

    // A flush at `now` carried this many jobs and bytes of callback values.
    void flushed(Clock::time_point now, std::size_t jobs, std::size_t bytes);
    // Whether a delivery queued at `now` onto an empty outbox waits.
    bool gather(Clock::time_point now) const;

  private:
    // A stream flows when the flushes of one window carried more than keystrokes do: many
    // jobs or many bytes. Keystrokes typed as fast as their echoes come, each with its send's
    // answer, stay far below either.
    static constexpr auto window = std::chrono::milliseconds(2);
    static constexpr std::size_t stream_bytes = 16 * 1024;
    static constexpr std::size_t stream_jobs = 64;

    bool busy() const { return window_bytes_ >= stream_bytes || window_jobs_ >= stream_jobs; }

    Clock::time_point last_flush_;
    Clock::time_point window_start_;
    std::size_t window_bytes_ = 0, window_jobs_ = 0;
    bool last_window_busy_ = false;
};

// A value as the JSON text the page parses (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& value);

} // namespace tarvex::shell
