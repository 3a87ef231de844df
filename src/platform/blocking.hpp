#pragma once
// Blocking work (a libcurl transfer, file writes and fsync) awaited from a coroutine on the
// runtime without blocking the runtime's one thread: it runs on a thread of its own, and the
// result comes back to the awaiting coroutine's executor.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <type_traits>
#include <utility>

namespace tarvex::platform {

// fn must not throw; its result is moved to the awaiting coroutine.
template <class Fn> boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    using T = std::invoke_result_t<Fn&>;
    auto start = [fn = std::move(fn)](auto handler) mutable {
        std::thread([fn = std::move(fn), handler = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), result = fn()]() mutable {
                std::move(handler)(std::move(result));
            });
        }).detach();
    };
    auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        std::move(start), boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

} // namespace tarvex::platform
