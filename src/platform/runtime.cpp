#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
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

} // namespace

boost::asio::io_context& runtime() {
    // Leaked on purpose: the thread is detached and may still run while the process exits.
    static Runtime* rt = new Runtime();
    return rt->ioc;
}

boost::asio::any_io_executor runtime_executor() {
    return runtime().get_executor();
}

void require_runtime_thread(const char* what) {
    if (runtime().get_executor().running_in_this_thread())
        return;
    std::fprintf(stderr, "%s ran off the runtime's thread\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace tarvex::platform
