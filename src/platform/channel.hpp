#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvex::platform {

// Unbounded queue with many senders and one receiver.
// A push never blocks; it fails silently once the receiver is gone. When the last sender
// is dropped the receiver still gets what is queued, then sees the end (nullopt).
template <class T> class Sender;
template <class T> class Receiver;

// How a receiver parked in recv() gets a pushed value. Posted: in a later turn of its event
// loop, whoever pushed. Immediate: inside the push when the pusher runs on the receiver's own
// thread, so that a keystroke reaches its terminal, or output its socket, before the loop
// polls again; for a pusher that holds nothing the receiver's resumption could disturb.
enum class Handoff { posted, immediate };

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(Handoff handoff = Handoff::posted);

namespace detail {

template <class T> struct ChannelState {
    // A parked receive: completes on the waiting coroutine's own executor.
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void complete(std::optional<T> value, Handoff handoff) = 0;
    };
    template <class Handler> struct WaiterOf : WaiterBase {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void complete(std::optional<T> value, Handoff handoff) override {
            auto ex = boost::asio::get_associated_executor(handler);
            auto resume = [h = std::move(handler), v = std::move(value)]() mutable {
                std::move(h)(std::move(v));
            };
            if (handoff == Handoff::immediate)
                boost::asio::dispatch(ex, std::move(resume));
            else
                boost::asio::post(ex, std::move(resume));
        }
        Handler handler;
    };
    using Waiter = std::unique_ptr<WaiterBase>;

    // Never reused, unlike an address: tells channels apart after one has gone.
    const std::uint64_t id = next_id();
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    // No condition variable: a blocking receive waits through recv() too, and each idle
    // session holds several channels.
    std::mutex mutex;
    std::list<T> queue; // unlike a deque, nothing allocated while empty
    std::size_t senders = 0;
    bool receiver_alive = true;
    Handoff handoff = Handoff::posted;
    Waiter waiter;

    static void complete(Waiter waiter, std::optional<T> value, Handoff handoff = Handoff::posted) {
        waiter->complete(std::move(value), handoff);
    }
};

} // namespace detail

template <class T> class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Returns false when the receiver is gone (the value is dropped).
    bool push(T value) const {
        if (!s_)
            return false;
        typename detail::ChannelState<T>::Waiter waiter;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive)
                return false;
            if (!s_->waiter) {
                s_->queue.push_back(std::move(value));
                return true;
            }
            waiter = std::move(s_->waiter);
        }
        // An immediate receiver may run on to anything, this sender's owner going among it;
        // the waiter no longer needs the channel.
        detail::ChannelState<T>::complete(std::move(waiter), std::move(value), s_->handoff);
        return true;
    }

    std::uint64_t channel_id() const { return s_ ? s_->id : 0; }

    // How many values wait for the receiver; none once it is gone.
    std::size_t queued() const {
        if (!s_)
            return 0;
        std::lock_guard lock(s_->mutex);
        return s_->queue.size();
    }

    bool receiver_alive() const {
        if (!s_)
            return false;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_alive;
    }

  private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel(Handoff);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }

    void add() {
        if (!s_)
            return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void release() {
        if (!s_)
            return;
        typename detail::ChannelState<T>::Waiter waiter;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0)
                waiter = std::move(s_->waiter);
        }
        if (waiter)
            detail::ChannelState<T>::complete(std::move(waiter), std::nullopt);
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T> class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or nullopt once every sender is gone and the queue is drained.
    // Not a coroutine of its own: a receiver waits for every message of a connection's life,
    // and a frame per wait would cost each idle connection a few hundred bytes.
    boost::asio::awaitable<std::optional<T>> recv() {
        // A raw pointer: the receiver outlives its own recv, and g++ 12 destroys non-trivial
        // captures of a temporary inside co_await twice.
        auto* s = s_.get();
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::optional<T>)>(
            [s](auto handler) {
                std::unique_lock lock(s->mutex);
                if (!s->queue.empty() || s->senders == 0) {
                    std::optional<T> v;
                    if (!s->queue.empty()) {
                        v = std::move(s->queue.front());
                        s->queue.pop_front();
                    }
                    lock.unlock();
                    typename detail::ChannelState<T>::template WaiterOf<decltype(handler)>(
                        std::move(handler))
                        .complete(std::move(v), Handoff::posted);
                    return;
                }
                s->waiter = std::make_unique<
                    typename detail::ChannelState<T>::template WaiterOf<decltype(handler)>>(
                    std::move(handler));
            },
            boost::asio::use_awaitable);
    }

    // The same for a plain thread: blocks until a value or the end, in an event loop of its
    // own that the sender's push wakes.
    std::optional<T> recv_blocking() {
        if (auto v = try_recv())
            return v;
        boost::asio::io_context loop(1);
        std::optional<T> got;
        boost::asio::co_spawn(
            loop, [this, &got]() -> boost::asio::awaitable<void> { got = co_await recv(); },
            boost::asio::detached);
        loop.run();
        return got;
    }

    std::uint64_t channel_id() const { return s_ ? s_->id : 0; }

    // How many values wait to be received.
    std::size_t queued() const {
        std::lock_guard lock(s_->mutex);
        return s_->queue.size();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        return pop_locked();
    }

  private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel(Handoff);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    std::optional<T> pop_locked() {
        if (s_->queue.empty())
            return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return v;
    }

    void close() {
        if (!s_)
            return;
        std::list<T> dropped;
        typename detail::ChannelState<T>::Waiter waiter;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
            waiter = std::move(s_->waiter);
        }
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(Handoff handoff) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->handoff = handoff;
    return {Sender<T>(s), Receiver<T>(s)};
}

} // namespace tarvex::platform
