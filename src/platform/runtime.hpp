#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex::platform {

// The one asynchronous runtime: an io_context served by one event-loop thread,
// created on first use and never torn down (the process ends with it).
boost::asio::io_context& runtime();
boost::asio::any_io_executor runtime_executor();

// True on the runtime's own thread.
bool on_runtime_thread();

// State touched only on the runtime thread needs no lock because of this check, made in every
// build: a call from any other thread is a fault that would corrupt that state, so it is
// logged with `what` and the process ends.
void require_runtime_thread(const char* what);

// Aborts with `what` in the message unless called on the GTK main thread.
void require_gtk_thread(std::string_view what);

// A second event-loop thread, for the page's own WebSocket connections. In production the
// dashboard reaches the local server only through them, so every byte of terminal output
// crosses one of them: on the runtime's thread, the connection's reading took that thread
// from the terminal it was serving. Created on first use, never torn down.
boost::asio::any_io_executor connections_executor();
// As require_runtime_thread, for state owned by the connections' thread.
void require_connections_thread(const char* what);

// Logs an exception that escaped a detached task, naming the task.
void log_escaped(const std::string& what, std::exception_ptr error);

// Starts a detached coroutine on `ex`. An exception that escapes it is logged with `what`
// (what was running) and goes no further: the process goes on. `on_escape`, when given, runs
// after that log line, for a task whose end others wait for.
//
// Coroutines here bind an awaitable to a name before awaiting it (`auto x = f(a);
// co_await std::move(x);`) rather than awaiting `f(a)` directly: g++ 12 destroys non-trivial
// argument temporaries inside a co_await expression twice. Sites follow the pattern without
// repeating this.
// The task's own result, if it has one, is dropped.
template <class Executor, class T>
void spawn(Executor ex, std::string what, boost::asio::awaitable<T> task,
           std::function<void()> on_escape = {}) {
    boost::asio::co_spawn(std::move(ex), std::move(task),
                          [what = std::move(what),
                           on_escape = std::move(on_escape)](std::exception_ptr error, auto&&...) {
                              if (!error)
                                  return;
                              log_escaped(what, error);
                              if (on_escape)
                                  on_escape();
                          });
}

} // namespace tarvex::platform
