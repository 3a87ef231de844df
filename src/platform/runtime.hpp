#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvex::platform {

// The one asynchronous runtime: an io_context served by one event-loop thread,
// created on first use and never torn down (the process ends with it).
boost::asio::io_context& runtime();
boost::asio::any_io_executor runtime_executor();

} // namespace tarvex::platform
