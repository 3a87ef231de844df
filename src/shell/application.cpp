#include "shell/application.hpp"

#include <glib.h>

namespace tarvex::shell {

Application& Application::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

std::optional<std::string> Application::run() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    if (setup_)
        if (auto error = setup_(handle_)) {
            g_main_loop_unref(loop);
            return error;
        }
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::nullopt;
}

} // namespace tarvex::shell
