// AppHandle: the thread-safe door into the shell, and the outbox it marshals work through.
#include "shell/app_handle.hpp"

#include "platform/exit_hooks.hpp"
#include "shell/delivery.hpp"
#include "shell/events.hpp"
#include "shell/shell.hpp"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace tarvex::shell {

using Job = std::function<void(Shell&, DeliveryBatch&)>;

struct AppHandle::State {
    std::function<void(int)> on_exit;
    Shell* shell = nullptr; // read and written on the GTK thread only

    // Events and callback values, kept in call order and drained once per main-loop turn.
    std::mutex mutex;
    std::vector<Job> outbox;
    std::size_t outbox_bytes = 0; // the callback values' JSON text in the outbox
    bool flush_scheduled = false;
    DeliveryPace pace;
    WaitingReceives receives; // GTK thread only
};

namespace {

// Always deferred to a later main-loop turn, even from the GTK thread itself, so a caller
// inside a GTK callback is never re-entered.
// With a delay in milliseconds, after it instead.
void on_gtk_thread(std::function<void()> fn, unsigned delay_ms = 0) {
    auto* boxed = new std::function<void()>(std::move(fn));
    auto run = [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    if (delay_ms == 0)
        g_idle_add_full(G_PRIORITY_DEFAULT, run, boxed, destroy);
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, boxed, destroy);
}

void flush(const std::shared_ptr<AppHandle::State>& state) {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(state->mutex);
        jobs.swap(state->outbox);
        state->flush_scheduled = false;
        state->pace.flushed(std::chrono::steady_clock::now(), jobs.size(), state->outbox_bytes);
        state->outbox_bytes = 0;
    }
    if (!state->shell)
        return;
    DeliveryBatch batch(&state->receives);
    for (auto& job : jobs)
        job(*state->shell, batch);
    batch.send(*state->shell);
}

// `bytes`: the JSON text a callback value adds to the page's evaluation.
void push(const std::shared_ptr<AppHandle::State>& state, Job job, std::size_t bytes = 0) {
    bool schedule = false;
    unsigned delay_ms = 0;
    {
        std::lock_guard lock(state->mutex);
        state->outbox.push_back(std::move(job));
        state->outbox_bytes += bytes;
        schedule = !state->flush_scheduled;
        state->flush_scheduled = true;
        if (schedule && state->pace.gather(std::chrono::steady_clock::now()))
            delay_ms = 1;
    }
    if (schedule)
        on_gtk_thread([state] { flush(state); }, delay_ms);
}

} // namespace

void end_process(int code) {
    platform::run_exit_hooks();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

AppHandle::AppHandle()
    : AppHandle([](int code) {
          // Runs the exit on the main-loop thread, so nothing is mid-way through a GTK call
          // when the process goes.
          auto* boxed = new int(code);
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_HIGH,
              [](gpointer data) -> gboolean { end_process(*static_cast<int*>(data)); }, boxed,
              nullptr);
      }) {}

AppHandle::AppHandle(std::function<void(int)> on_exit) : state_(std::make_shared<State>()) {
    state_->on_exit = std::move(on_exit);
}

void AppHandle::exit(int code) const {
    state_->on_exit(code);
}

WaitingReceives& AppHandle::receives() const {
    return state_->receives;
}

Shell* AppHandle::shell() const {
    return state_->shell;
}

void AppHandle::attach(Shell* shell) const {
    // Let go on the GTK thread, while WebKit still runs: the last handle may go on another.
    if (!shell)
        state_->receives.clear();
    state_->shell = shell;
}

void AppHandle::on_main(std::function<void(Shell&)> fn) const {
    on_gtk_thread([state = state_, fn = std::move(fn)] {
        if (state->shell)
            fn(*state->shell);
    });
}

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
    push(state_, [event, payload](Shell& shell, DeliveryBatch& batch) {
        collect_event(shell, batch, nullptr, event, payload);
    });
}

void AppHandle::emit_to(const std::string& label, const std::string& event,
                        const nlohmann::json& payload) const {
    push(state_, [label, event, payload](Shell& shell, DeliveryBatch& batch) {
        collect_event(shell, batch, &label, event, payload);
    });
}

void AppHandle::deliver(const PageTarget& target, std::uint64_t callback,
                        const nlohmann::json& value) const {
    // Written out here, on the caller's thread, rather than on the GTK thread.
    deliver_json_text(target, callback, json_text(value));
}

void AppHandle::deliver_json_text(const PageTarget& target, std::uint64_t callback,
                                  std::string value_json) const {
    const std::size_t bytes = value_json.size();
    push(
        state_,
        [target, callback, text = std::move(value_json)](Shell&, DeliveryBatch& batch) {
            batch.add_json_text(target, callback, text);
        },
        bytes);
}

void AppHandle::answer(std::function<void()> complete) const {
    push(state_, [complete = std::move(complete)](Shell& shell, DeliveryBatch& batch) {
        batch.send(shell);
        complete();
    });
}

void AppHandle::eval(const std::string& label, std::string script) const {
    on_main([label, script = std::move(script)](Shell& shell) {
        if (Window* window = find_window(shell, label))
            shell::eval(*window, script);
    });
}

void AppHandle::eval_all(std::string script) const {
    on_main([script = std::move(script)](Shell& shell) {
        for (auto& window : shell.windows)
            shell::eval(*window, script);
    });
}

void AppHandle::show(const std::string& label) const {
    on_main([label](Shell& shell) {
        if (Window* window = find_window(shell, label))
            shell::show(*window);
    });
}

void AppHandle::focus(const std::string& label) const {
    on_main([label](Shell& shell) {
        if (Window* window = find_window(shell, label))
            shell::focus(*window);
    });
}

void AppHandle::close(const std::string& label) const {
    on_main([label](Shell& shell) {
        if (Window* window = find_window(shell, label))
            shell::close(*window);
    });
}

} // namespace tarvex::shell
