// The event-loop threads everything asynchronous runs on, and the checks that their state is
// touched only from them.

#include "platform/runtime.hpp"

#include "platform/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <glib.h>

#include <cstdlib>
#include <thread>

namespace tarvex::platform {

namespace {

// One event-loop thread. Everything on the runtime waits on descriptors and timers; with a
// worker per core, each hand-off between tasks (a pty read feeding a socket write) woke
// another worker, and those futex wake-ups and context switches cost several times the
// actual work and doubled keystroke latency. With one thread, tasks that share an object need
// no strand. Work that blocks does not belong here.
struct Runtime {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};

    Runtime() {
        std::thread([this] { ioc.run(); }).detach();
    }
};

boost::asio::io_context& connections() {
    // Leaked as the runtime is.
    static Runtime* rt = new Runtime();
    return rt->ioc;
}

void require_thread(bool on_it, const char* thread, const char* what) {
    if (on_it)
        return;
    err_line(std::string("[runtime] ") + what + " called off the " + thread + " thread");
    std::abort();
}

} // namespace

// Leaked on purpose: the thread is detached and may still run while the process exits.
boost::asio::io_context& runtime() {
    static Runtime* rt = new Runtime();
    return rt->ioc;
}

boost::asio::any_io_executor runtime_executor() {
    return runtime().get_executor();
}

bool on_runtime_thread() {
    return runtime().get_executor().running_in_this_thread();
}

void require_runtime_thread(const char* what) {
    require_thread(on_runtime_thread(), "runtime", what);
}

void require_gtk_thread(std::string_view what) {
    if (g_main_context_is_owner(g_main_context_default()))
        return;
    err_line("[gtk] " + std::string(what) + " called off the GTK main thread");
    std::abort();
}

boost::asio::any_io_executor connections_executor() {
    return connections().get_executor();
}

void require_connections_thread(const char* what) {
    require_thread(connections().get_executor().running_in_this_thread(), "connections", what);
}

void log_escaped(const std::string& what, std::exception_ptr error) {
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    err_line("[runtime] " + what + " ended with an exception: " + escape_for_log(text));
}

} // namespace tarvex::platform
