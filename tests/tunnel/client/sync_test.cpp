/*
 * Tests the coroutine primitives of sync.hpp on a single-threaded io_context: a bounded Queue, an
 * Event, an AsyncMutex and the jittered RandomSleepDuration. Each test starts coroutines through
 * spawn, then steps the context with poll, which runs only ready work, or run, and checks shared
 * locals in between to see which coroutine is suspended. The Queue tests fix the close rules:
 * items already queued are still received, later sends return false, and a sender blocked on a
 * full queue wakes with false.
 */
#include "tunnel/client/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tunnel/client/clock.hpp"

namespace kav::tunnel::client {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

template <class F>
void spawn(asio::io_context& io, F&& f) {
  // Rethrowing in the completion handler lets an exception escape from the coroutine out of
  // io.run, so it fails the test.
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(QueueTest, ItemsQueuedBeforeCloseAreStillDelivered) {
  asio::io_context io;
  Queue<int> q(100);
  std::vector<int> got;
  bool ended = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.Receive()) got.push_back(*v);
    ended = true;
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await q.Send(i));
    q.Close();
    EXPECT_FALSE(co_await q.Send(99));
    EXPECT_FALSE(q.TrySend(98));
  });
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(ended);
}

TEST(QueueTest, SenderWaitingOnAFullQueueFailsWhenItCloses) {
  asio::io_context io;
  Queue<int> q(2);
  std::vector<bool> results;
  spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) results.push_back(co_await q.Send(i));
  });
  // poll returns once the third Send suspends on the capacity-2 queue, so Close below acts on a
  // waiting sender.
  io.poll();
  EXPECT_EQ(results, (std::vector<bool>{true, true}));  // the third waits
  q.Close();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
  // Close keeps the two items accepted before it; only the waiting send is refused.
  EXPECT_EQ(q.Size(), 2u);
}

TEST(QueueTest, FullQueueResumesSenderWhenDrained) {
  asio::io_context io;
  Queue<std::string> q(1);
  std::vector<std::string> got;
  spawn(io, [&]() -> asio::awaitable<void> {
    // With capacity 1 each Send after the first waits until the receiver has taken the previous
    // item.
    for (auto s : {"a", "b", "c"}) co_await q.Send(s);
    q.Close();
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.Receive()) got.push_back(*v);
  });
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventTest, WakesEveryWaiterOnceAndStaysSet) {
  asio::io_context io;
  Event ev;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    spawn(io, [&]() -> asio::awaitable<void> {
      co_await ev.Wait();
      ++woken;
    });
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  ev.Set();
  // Setting an already set Event has no further effect: each waiter is counted once, giving 3.
  ev.Set();
  io.run();
  EXPECT_EQ(woken, 3);
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await ev.Wait();
    ++woken;
  });
  // run returned after running out of work, so the context must be restarted before it runs the
  // new waiter.
  io.restart();
  io.run();
  EXPECT_EQ(woken, 4);
}

// A wait that loses a race ends instead of hanging, and leaves nothing behind.
TEST(EventTest, LosingSideOfARaceIsCancelled) {
  asio::io_context io;
  Event never;
  Queue<int> q(1);
  std::string winner;
  spawn(io, [&]() -> asio::awaitable<void> {
    // The || operator resumes with whichever side finishes first and cancels the other; never is
    // never set, so index 1, the sleep, wins.
    auto r = co_await (never.Wait() || RealClock()->Sleep(1ms));
    winner = r.index() == 0 ? "event" : "sleep";
    auto r2 = co_await (q.Receive() || RealClock()->Sleep(1ms));
    EXPECT_EQ(r2.index(), 1u);
  });
  io.run();
  EXPECT_EQ(winner, "sleep");
  EXPECT_TRUE(q.TrySend(1));  // the cancelled receiver took nothing
  EXPECT_EQ(q.Size(), 1u);
}

TEST(AsyncMutexTest, HeldAcrossSuspensionExcludesOthers) {
  asio::io_context io;
  AsyncMutex mu;
  Event release;
  std::vector<std::string> order;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto lock = co_await mu.Lock();
    order.push_back("a in");
    co_await release.Wait();
    order.push_back("a out");
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    auto lock = co_await mu.Lock();
    order.push_back("b in");
  });
  // poll stops with the second coroutine suspended in Lock while the first holds the lock and
  // waits on release.
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a in"}));
  release.Set();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in"}));
}

TEST(RandomSleepTest, PauseWithinRatios) {
  struct Case {
    std::chrono::nanoseconds d;
    double lo, hi;
    std::chrono::nanoseconds min, max;  // inclusive bounds of the pause
  };
  // The upper end d*hi is excluded, e.g. 5s*1.1 is 5500ms, so the maximum is 5499ms; when lo
  // exceeds hi the pause is exactly d*lo, here 2s*1.2 = 2400ms.
  for (const Case& c : std::vector<Case>{
           {1s, 0, 0.5, 0ms, 499ms},
           {5s, 0.9, 1.1, 4500ms, 5499ms},
           {20s, 0.9, 1.1, 18s, 21998ms},
           {2s, 1.0, 1.0, 2s, 2s},
           {2s, 1.2, 1.1, 2400ms, 2400ms},
       }) {
    for (int i = 0; i < 200; ++i) {
      auto p = RandomSleepDuration(c.d, c.lo, c.hi);
      ASSERT_GE(p, c.min);
      ASSERT_LE(p, c.max);
    }
  }
  // The same seed gives the same pause.
  SeedRandom(42);
  auto a = RandomSleepDuration(1s, 0.9, 1.1);
  SeedRandom(42);
  EXPECT_EQ(RandomSleepDuration(1s, 0.9, 1.1), a);
}

}  // namespace
}  // namespace kav::tunnel::client
