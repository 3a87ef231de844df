/*
 * Checks that calls tied to one thread, be it the GTK main thread or the runtime thread, end the
 * process with a message naming the call when made elsewhere, and go through when made where they
 * belong.
 */
#include "platform/runtime.hpp"
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <glib.h>

#include <future>
#include <thread>

namespace tarvex {
namespace {

// The unit tests' runtime threads are running: the child of a death test starts afresh.
class ThreadRule : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadRule, TheGtkCheckPassesOnlyOnTheThreadHoldingTheMainContext) {
    EXPECT_DEATH(platform::require_gtk_thread("a call before the loop"),
                 "a call before the loop called off the GTK main thread");

    ASSERT_TRUE(g_main_context_acquire(nullptr));
    platform::require_gtk_thread("a call while the context is held"); // returns
    // Another thread, while this one holds it.
    std::thread other([] { EXPECT_FALSE(g_main_context_is_owner(g_main_context_default())); });
    other.join();
    // The threadsafe style runs this test again from its top in the child, so there too the
    // context is already held when the worker calls.
    EXPECT_DEATH({ std::thread([] { platform::require_gtk_thread("a worker's call"); }).join(); },
                 "a worker's call called off the GTK main thread");
    g_main_context_release(nullptr);
}

TEST_F(ThreadRule, TheServersTablesAreReachedOnlyOnTheRuntime) {
    server::Table<server::MainConn> table;
    EXPECT_DEATH(table.map("a test's look"), "a test's look called off the runtime thread");

    std::promise<std::size_t> size;
    // The lambda borrows both locals by reference; waiting on the future below keeps them alive
    // until the value is set.
    boost::asio::post(platform::runtime_executor(), [&] {
        table.map("on the runtime")["id"] = server::MainConn{"id", {}};
        size.set_value(table.map("on the runtime").size());
    });
    EXPECT_EQ(size.get_future().get(), 1u);
}

} // namespace
} // namespace tarvex
