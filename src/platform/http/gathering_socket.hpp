#pragma once

// Internal to the HTTP layer: the lower layer of the server's WebSocket stream.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace tarvex::platform::http {

// A TCP socket whose writes gather: every write, Beast's own frames (handshake answer, pongs,
// close frames) and the data frames our code frames itself, is appended to one pending buffer,
// and one flush loop writes everything pending with a single system call. A batch of
// messages then costs one send, and no two writers can interleave their bytes. A write
// completes once its bytes have gone to the kernel, so Beast's back-pressure still holds.
// Every operation must run on the socket's (single-threaded) executor.
class GatheringSocket {
  public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using WriteHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    struct State;

    explicit GatheringSocket(boost::asio::ip::tcp::socket socket);
    // Closes the socket, which ends a flush still in progress.
    ~GatheringSocket();
    GatheringSocket(const GatheringSocket&) = delete;
    GatheringSocket& operator=(const GatheringSocket&) = delete;

    executor_type get_executor();
    // Beast's time-outs close this one.
    next_layer_type& next_layer();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_layer().async_read_some(buffers, std::forward<Token>(token));
    }

    // Appends all of the bytes; completes with their size once they have been written.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                reserve(boost::asio::buffer_size(buffers));
                std::size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(buffers);
                     it != boost::asio::buffer_sequence_end(buffers); ++it) {
                    boost::asio::const_buffer b(*it);
                    append(b.data(), b.size());
                    n += b.size();
                }
                await_written(n, WriteHandler(std::move(handler)));
            },
            token, buffers);
    }

    // Bytes to go out after everything appended before, with the next flush. Dropped once
    // the socket has failed.
    void reserve(std::size_t more);
    void append(const void* data, std::size_t size);

    // Completes (with size 0) once everything appended so far has been written, or with the
    // error that ended the socket's writing.
    template <class Token> auto async_flush(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) { await_written(0, WriteHandler(std::move(handler))); }, token);
    }

    // Nothing pending, nothing being written and no write storage held.
    bool idle() const;

  private:
    friend void teardown_after_flush(
        boost::beast::role_type role, GatheringSocket& socket,
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

    // Completes the handler with `size` once everything appended so far has been written.
    void await_written(std::size_t size, WriteHandler handler);

    std::shared_ptr<State> state_;
};

// Beast's closing of the connection, found by argument-dependent lookup: what is pending goes
// out first (the close frame among it), then the TCP socket is torn down as Beast does.
void teardown_after_flush(
    boost::beast::role_type role, GatheringSocket& socket,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringSocket& socket,
                    TeardownHandler&& handler) {
    teardown_after_flush(role, socket,
                         boost::asio::any_completion_handler<void(boost::system::error_code)>(
                             std::forward<TeardownHandler>(handler)));
}

} // namespace tarvex::platform::http
