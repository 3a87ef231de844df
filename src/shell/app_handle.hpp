#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvex::shell {

struct Shell;
class WaitingReceives;

// The document that made a page call: a window and the per-document key its bridge made
// at document start. A new document in the same window has another key, so nothing meant
// for the old one reaches it.
struct PageTarget {
    std::uint64_t window_id = 0;
    std::string document_key;
};

// The thread-safe door into the running application. Copies share one application.
// Everything below may be called from any thread; work on windows is carried over to the
// GTK thread, and failures there (no such window, page gone) are ignored.
class AppHandle {
  public:
    // A handle on the process's own main loop: exit ends the process with the code.
    AppHandle();
    // A handle whose exit runs the given function instead (embedding, tests).
    explicit AppHandle(std::function<void(int)> on_exit);

    // Ends the application with this exit code. From any thread; does not return when
    // called on the main-loop thread.
    void exit(int code) const;

    // Runs fn on the GTK thread with the shell, or drops it when no shell is attached.
    void on_main(std::function<void(Shell&)> fn) const;

    // An event to every listener in every window, in the order of the calls.
    void emit(const std::string& event, const nlohmann::json& payload) const;
    // An event to the listeners of the window with this label only.
    void emit_to(const std::string& label, const std::string& event,
                 const nlohmann::json& payload) const;
    // A value for one page callback (see PageChannel), in order with events.
    void deliver(const PageTarget& target, std::uint64_t callback,
                 const nlohmann::json& value) const;
    // The same with the value already written as JSON text by the caller, which must be
    // valid JSON and UTF-8: the hot path writes it without building a JSON value.
    void deliver_json_text(const PageTarget& target, std::uint64_t callback,
                           std::string value_json) const;

    // Runs a page call's answer on the GTK thread once everything queued for the pages before
    // it has gone out, so the answer never overtakes the events and values sent first.
    void answer(std::function<void()> complete) const;

    // Evaluates a script in the page of one window, or of every window.
    void eval(const std::string& label, std::string script) const;
    void eval_all(std::string script) const;

    void show(const std::string& label) const;
    void focus(const std::string& label) const;
    void close(const std::string& label) const;

    // The documents' messages waiting for their deliveries. GTK thread only.
    WaitingReceives& receives() const;

    // The GTK-thread shell this handle drives, or null. GTK thread only.
    Shell* shell() const;
    void attach(Shell* shell) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Runs the exit hooks, flushes the standard streams and ends the process now, without static
// destructors (runtime threads may still be running).
[[noreturn]] void end_process(int code);

} // namespace tarvex::shell
