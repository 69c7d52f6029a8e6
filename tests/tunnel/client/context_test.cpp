/*
 * Tests cancellation and logger inheritance along a chain of Contexts. Calling the cancel function
 * from WithCancel wakes coroutines suspended in Wait on that context and on every context derived
 * from it, even when the call comes from another thread. A logger attached with WithLogger stays
 * visible further down the chain. Cancelling a child leaves its parent and the root Context
 * untouched.
 */
#include "tunnel/client/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace kav::tunnel::client {
namespace {

TEST(ContextTest, CancelReachesChildrenAndWaiters) {
  asio::io_context io;
  auto [parent, cancel] = Context::WithCancel(Context());
  Logger xl;
  xl.AppendPrefix("run");
  Context child = Context::WithLogger(parent, xl);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  int woken = 0;
  for (const Context& c : {parent, child, grandchild}) {
    asio::co_spawn(
        io,
        [c, &woken]() -> asio::awaitable<void> {
          co_await c.Wait();
          ++woken;
        },
        asio::detached);
  }
  // poll runs the three coroutines only until they suspend in Wait, so woken still being 0 shows
  // that nothing woke before the cancel.
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(grandchild.Cancelled());
  // From another thread, as a signal handler's thread would.
  std::thread([&] { cancel(); }).join();
  // run returns once the three woken coroutines finish, since the loop then has no work left.
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(grandchild.Cancelled());
  // The grandchild was made by WithCancel from the child, so it still finds the child's logger; a
  // bare Context gets one with no prefixes.
  EXPECT_EQ(FromContextSafe(grandchild).PrefixText(), "[run] ");
  EXPECT_EQ(FromContextSafe(Context()).PrefixText(), "");

  auto [late, cancelLate] = Context::WithCancel(parent);  // born cancelled
  EXPECT_TRUE(late.Cancelled());
  cancelGrandchild();  // idempotent after the parent's cancel
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(Context().Cancelled());
}

}  // namespace
}  // namespace kav::tunnel::client
