#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace tarvex::platform {

namespace {

struct Runtime {
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};

    Runtime() : ioc(static_cast<int>(worker_count())) {
        for (unsigned i = 0; i < worker_count(); ++i)
            std::thread([this] { ioc.run(); }).detach();
    }

    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }
};

} // namespace

boost::asio::io_context& runtime() {
    // Leaked on purpose: workers are detached and may still run while the process exits.
    static Runtime* rt = new Runtime();
    return rt->ioc;
}

boost::asio::any_io_executor runtime_executor() {
    return runtime().get_executor();
}

} // namespace tarvex::platform
