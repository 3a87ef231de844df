#include "shell/app_handle.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tarvex::shell {

struct AppHandle::State {
    std::function<void(int)> on_exit;
};

void end_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

AppHandle::AppHandle()
    : state_(std::make_shared<State>(State{[](int code) {
          // Runs the exit on the main-loop thread, so nothing is mid-way through a GTK call
          // when the process goes.
          auto* boxed = new int(code);
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_HIGH,
              [](gpointer data) -> gboolean { end_process(*static_cast<int*>(data)); }, boxed,
              nullptr);
      }})) {}

AppHandle::AppHandle(std::function<void(int)> on_exit)
    : state_(std::make_shared<State>(State{std::move(on_exit)})) {}

void AppHandle::exit(int code) const {
    state_->on_exit(code);
}

} // namespace tarvex::shell
