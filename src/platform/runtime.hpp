#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvex::platform {

// The one asynchronous runtime: an io_context served by one event-loop thread,
// created on first use and never torn down (the process ends with it).
boost::asio::io_context& runtime();
boost::asio::any_io_executor runtime_executor();

// State that only the runtime's thread touches has no lock; an entry point into it checks
// that it runs there, in every build, and ends the process naming `what` when it does not.
void require_runtime_thread(const char* what);

} // namespace tarvex::platform
