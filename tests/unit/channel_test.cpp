#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tarvex::platform::make_channel;
using tarvex::platform::Receiver;
using tarvex::platform::Sender;
using namespace std::chrono_literals;

// Generous: only a broken channel gets anywhere near it.
constexpr auto deadline = 30s;

// A blocking receive that never returns cannot be abandoned, so a test that would hang
// stops the run with a message instead; it allows longer than the tests' own waits so
// those report first.
class Watchdog {
  public:
    Watchdog()
        : thread_([this] {
              // The predicate covers a test that finishes before this thread starts waiting: done_
              // is already true and wait_for returns at once.
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, 2 * deadline, [this] { return done_; })) {
                  std::fprintf(stderr, "channel test still blocked after the deadline\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Declared last so that the mutex, condition variable and flag exist before the thread that
    // uses them starts.
    std::thread thread_;
};

// One recv() on an io_context driven by the test thread. `result` stays empty while the
// receive is parked; co_spawn keeps the context busy until the coroutine finishes.
template <class T> struct PendingRecv {
    // The coroutine holds rx by reference and writes through this, so the receiver and this object
    // must stay in place until it finishes. It makes progress only while the context is polled or
    // run.
    explicit PendingRecv(boost::asio::io_context& ctx, Receiver<T>& rx) {
        boost::asio::co_spawn(
            ctx,
            [&rx, this]() -> boost::asio::awaitable<void> {
                auto v = co_await rx.recv();
                resumed_on = std::this_thread::get_id();
                result = std::move(v);
            },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
    }
    // The outer optional tells whether the receive has finished, the inner one what it gave: a
    // value, or nullopt for the end.
    std::optional<std::optional<T>> result;
    std::thread::id resumed_on;
};

TEST(Channel, DeliversInPushOrderThenEndsAfterLastSenderDropped) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(tx.push(i));
    { auto gone = std::move(tx); }
    // What was queued before the end still arrives.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rx.recv_blocking(), i);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    // The end is sticky.
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, AwaitableRecvDrainsQueueThenSeesEnd) {
    auto [tx, rx] = make_channel<std::string>();
    tx.push("a");
    tx.push("b");
    { auto gone = std::move(tx); }

    boost::asio::io_context ctx;
    std::vector<std::optional<std::string>> got;
    boost::asio::co_spawn(
        ctx,
        [&rx = rx, &got]() -> boost::asio::awaitable<void> {
            // Two more receives than there are values, so the end is seen twice.
            for (int i = 0; i < 4; ++i)
                got.push_back(co_await rx.recv());
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    ctx.run_for(deadline);
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt, std::nullopt}));
}

TEST(Channel, TryRecvDoesNotWaitAndDoesNotEndTheChannel) {
    auto [tx, rx] = make_channel<int>();
    // Here nullopt means only that the queue is empty; the push that follows still gets through.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(tx.push(1));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(tx.receiver_alive());
}

TEST(Channel, PushFailsOnceReceiverIsGoneAndDropsTheValue) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());

    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    EXPECT_FALSE(tx.push(std::move(value)));
    // The only strong reference was moved into push, so expiry proves that the refused value was
    // destroyed and not queued.
    EXPECT_TRUE(watch.expired());
    // Every copy sees the same.
    auto copy = tx;
    EXPECT_FALSE(copy.push(std::make_shared<int>(8)));
}

TEST(Channel, DroppingReceiverReleasesQueuedValues) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    ASSERT_TRUE(tx.push(std::move(value)));
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(rx); }
    // The senders still hold the shared state; the queue must not keep values alive.
    EXPECT_TRUE(watch.expired());
}

TEST(Channel, DefaultSenderIsDisconnected) {
    Sender<int> tx;
    EXPECT_FALSE(tx.push(1));
    EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, CarriesMoveOnlyValues) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.push(std::make_unique<int>(42)));
    auto got = rx.recv_blocking();
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ(**got, 42);
}

TEST(Channel, CopiesOfSenderKeepChannelOpen) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_channel<int>();
    std::optional<Sender<int>> copy(tx);
    { auto gone = std::move(tx); }

    PendingRecv<int> first(ctx, rx);
    // poll runs what is ready without waiting, which takes the coroutine as far as its receive and
    // leaves it parked there.
    ctx.poll();
    EXPECT_FALSE(first.result) << "a copy is still alive, so the channel must not end";

    EXPECT_TRUE(copy->push(5));
    ctx.run_for(deadline);
    ASSERT_TRUE(first.result) << "the receive is still parked";
    EXPECT_EQ(*first.result, 5);

    // The context stops once the first coroutine is done and no work is left; without a restart
    // the next poll would return at once.
    ctx.restart();
    PendingRecv<int> second(ctx, rx);
    ctx.poll();
    EXPECT_FALSE(second.result);
    copy.reset();
    ctx.run_for(deadline);
    ASSERT_TRUE(second.result) << "the receive is still parked";
    EXPECT_EQ(*second.result, std::nullopt);
}

TEST(Channel, AssignmentAndMoveKeepTheSenderCountRight) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<int>();
    auto [other_tx, other_rx] = make_channel<int>();

    // Moving transfers the one count; the moved-from sender dropping must not end it.
    std::optional<Sender<int>> moved(std::move(tx));
    { auto gone = std::move(tx); }
    // The count is still one: the emptied tx gave nothing up when it was dropped.
    ASSERT_TRUE(moved->push(1));

    // Assigning over a sender releases its old channel.
    Sender<int> reassigned = other_tx;
    { auto gone = std::move(other_tx); }
    // reassigned was the last sender of the other channel, whose count falls to zero here, while
    // this channel's goes from one to two.
    reassigned = *moved;
    EXPECT_EQ(other_rx.recv_blocking(), std::nullopt);

    ASSERT_TRUE(reassigned.push(2));
    // The copy in reassigned still counts, so 1 and 2 both arrive and the channel stays open until
    // that copy goes too.
    moved.reset();
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    { auto gone = std::move(reassigned); }
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, ParkedReceiverWakesForPushFromAnotherThreadOnItsOwnExecutor) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_channel<int>();
    PendingRecv<int> pending(ctx, rx);
    ctx.poll();
    ASSERT_FALSE(pending.result) << "nothing was pushed, the receive must park";

    // The sender dies with the thread's lambda, but 99 is queued before that, so the receive gets
    // the value and not the end.
    std::thread pusher([tx = std::move(tx)] { EXPECT_TRUE(tx.push(99)); });
    ctx.run_for(deadline);
    // Joined before the asserts, since a failed ASSERT returns at once and destroying a joinable
    // thread terminates the program.
    pusher.join();

    ASSERT_TRUE(pending.result) << "the receive is still parked";
    EXPECT_EQ(*pending.result, 99);
    // The wake-up is posted to the receiver's executor, not run on the pushing thread.
    EXPECT_EQ(pending.resumed_on, std::this_thread::get_id());
}

// Whether a parked receiver has its value when a push on its own thread returns: only an
// immediate channel resumes it there; a posted one, and a push from any other thread, leave
// it to a later turn of its loop. The end (the last sender gone) is always posted.
TEST(Channel, AnImmediateChannelResumesAParkedReceiverInsideAPushOnItsOwnThread) {
    using tarvex::platform::Handoff;
    struct Case {
        Handoff handoff;
        bool from_own_thread;
        bool resumed_inside_push;
    };
    const Case cases[] = {
        {Handoff::immediate, true, true},
        {Handoff::posted, true, false},
        {Handoff::immediate, false, false},
        {Handoff::posted, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "immediate " << (c.handoff == Handoff::immediate)
                                        << ", from its own thread " << c.from_own_thread);
        auto [tx, rx] = make_channel<int>(c.handoff);
        boost::asio::io_context ctx;
        PendingRecv<int> pending(ctx, rx);
        ctx.poll(); // parked
        ASSERT_FALSE(pending.result);
        std::optional<bool> resumed_inside;
        auto push = [&, &tx = tx] {
            EXPECT_TRUE(tx.push(5));
            resumed_inside = pending.result.has_value();
        };
        if (c.from_own_thread) {
            boost::asio::post(ctx, push);
        } else {
            std::thread other(push);
            other.join();
        }
        ctx.run_for(deadline);
        ASSERT_TRUE(resumed_inside);
        EXPECT_EQ(*resumed_inside, c.resumed_inside_push);
        EXPECT_EQ(pending.result, std::optional<std::optional<int>>(5));
    }
    // The end reaches an immediate channel's receiver too, in its loop's next turn.
    auto [tx, rx] = make_channel<int>(Handoff::immediate);
    boost::asio::io_context ctx;
    PendingRecv<int> pending(ctx, rx);
    ctx.poll();
    boost::asio::post(ctx, [&, tx = std::move(tx)]() mutable {
        { auto gone = std::move(tx); }
        EXPECT_FALSE(pending.result);
    });
    ctx.run_for(deadline);
    EXPECT_EQ(pending.result, std::make_optional(std::optional<int>()));
}

TEST(Channel, ParkedReceiverSeesEndWhenLastSenderDropsOnAnotherThread) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_channel<int>();
    PendingRecv<int> pending(ctx, rx);
    ctx.poll();
    ASSERT_FALSE(pending.result);

    // The lambda is mutable so that its body can move the captured sender out and drop it on this
    // thread.
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    ctx.run_for(deadline);
    dropper.join();

    ASSERT_TRUE(pending.result) << "the receive is still parked";
    EXPECT_EQ(*pending.result, std::nullopt);
}

TEST(Channel, RecvBlockingWakesForPushAndForEnd) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<int>();
    std::vector<std::optional<int>> got;
    std::thread receiver([&rx = rx, &got] {
        got.push_back(rx.recv_blocking());
        got.push_back(rx.recv_blocking());
    });
    // Either order of park and push must work; a short pause makes parking first likely.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.push(3));
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    receiver.join();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{3, std::nullopt}));
}

TEST(Channel, RecvBlockingWakesForAPushWhileSendersRemain) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<int>();
    // A future can be waited on with a limit, which a thread join can't, so a missed wake-up gets
    // reported.
    std::promise<std::optional<int>> got;
    auto result = got.get_future();
    std::thread receiver([&rx = rx, &got] { got.set_value(rx.recv_blocking()); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.push(4));
    // The sender stays alive: only the push itself can wake the receiver.
    const bool woke = result.wait_for(deadline) == std::future_status::ready;
    { auto gone = std::move(tx); }
    // Dropping the sender above ends the channel, so the receiver returns, and the join with it,
    // even if the push did not wake it.
    receiver.join();
    ASSERT_TRUE(woke);
    EXPECT_EQ(result.get(), 4);
}

// Several threads push concurrently, each through its own copy of the sender.
constexpr int sender_threads = 4;
constexpr int per_sender = 2000;

// Returns the threads for the caller to join. The parameter goes with the call, so once the caller
// has moved its sender in, the threads' copies are the only ones left and the channel ends when
// the last thread has pushed its 2000 values.
std::vector<std::thread> start_senders(Sender<std::pair<int, int>> tx) {
    std::vector<std::thread> threads;
    for (int id = 0; id < sender_threads; ++id)
        threads.emplace_back([id, copy = std::optional(tx)]() mutable {
            for (int seq = 0; seq < per_sender; ++seq)
                EXPECT_TRUE(copy->push({id, seq}));
            // Dropped here rather than whenever the thread object lets go of the lambda.
            copy.reset();
        });
    return threads;
}

// Values of different senders may interleave, but each sender's must count up from 0: (0,0),
// (1,0), (0,1) passes, while (0,1) before (0,0) fails. The range checks come first because id
// indexes next.
void expect_per_sender_order(const std::vector<std::pair<int, int>>& got) {
    ASSERT_EQ(got.size(), std::size_t(sender_threads * per_sender));
    std::vector<int> next(sender_threads, 0);
    for (auto [id, seq] : got) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, sender_threads);
        ASSERT_EQ(seq, next[id]) << "sender " << id << " out of order";
        ++next[id];
    }
}

TEST(Channel, AwaitableReceiverGetsEverySendersValuesInTheirOrder) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::pair<int, int>> got;
    bool ended = false;
    boost::asio::co_spawn(
        ctx,
        [&rx = rx, &got, &ended]() -> boost::asio::awaitable<void> {
            while (auto v = co_await rx.recv())
                got.push_back(*v);
            // Set only after recv gave nullopt, which tells a real end from run_for giving up at
            // the deadline.
            ended = true;
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    // Park the receiver before anything is pushed.
    ctx.poll();

    auto threads = start_senders(std::move(tx));
    ctx.run_for(deadline);
    for (auto& t : threads)
        t.join();

    EXPECT_TRUE(ended);
    expect_per_sender_order(got);
}

TEST(Channel, BlockingReceiverGetsEverySendersValuesInTheirOrder) {
    Watchdog watchdog;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::pair<int, int>> got;
    std::thread receiver([&rx = rx, &got] {
        while (auto v = rx.recv_blocking())
            got.push_back(*v);
    });
    auto threads = start_senders(std::move(tx));
    for (auto& t : threads)
        t.join();
    // The receiver leaves its loop only when the last sender copy is gone, which is the case once
    // the senders are joined.
    receiver.join();
    expect_per_sender_order(got);
}

} // namespace
