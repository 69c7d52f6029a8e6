/*
 * Tests the token-bucket Limiter and the RateLimitedStream that paces a wrapped stream by it. A
 * fake clock records each wait instead of spending it. Each reservation returns the wait owed, and
 * the stream sleeps that long through the clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../run_async.hpp"
#include "../script_stream.hpp"
#include "tunnel/io/limiter.hpp"

namespace kav::tunnel::io {
namespace {

using namespace std::chrono_literals;
using kav::testing::RunAsync;
using kav::testing::ScriptStream;

// Time stands still unless a test or a Sleep moves it.
class FakeClock final : public LimiterClock {
 public:
  TimePoint Now() override { return now; }
  // Records each wait and moves the clock forward by it, so the limiter sees the refill it slept
  // for.
  asio::awaitable<ErrorCode> Sleep(asio::any_io_executor, Duration d) override {
    sleeps.push_back(d);
    now += d;
    co_return ErrorCode();
  }
  TimePoint now{};
  std::vector<Duration> sleeps;
};

// Limiter(100, 100) means 100 tokens per second with a burst of 100. A reservation that overdraws
// returns debt divided by rate: 50 owed at 100/s is 500ms. The last case charges only the
// 100-token burst, so 1 + 100 owed gives 1010ms.
TEST(Limiter, TokenBucket) {
  auto clock = std::make_shared<FakeClock>();
  Limiter l(100, 100, clock);
  EXPECT_EQ(l.Reserve(100), 0ns);   // starts full
  EXPECT_EQ(l.Reserve(50), 500ms);  // owes 50 tokens at 100/s
  clock->now += 1s;                 // refill 100: 50 left
  EXPECT_EQ(l.Reserve(50), 0ns);
  EXPECT_EQ(l.Reserve(10), 100ms);
  clock->now += 10s;  // refill caps at the burst
  EXPECT_EQ(l.Reserve(100), 0ns);
  EXPECT_EQ(l.Reserve(1), 10ms);
  EXPECT_EQ(l.Reserve(1000), 1010ms);  // capped at the burst: 100 more owed
}

// The 250 bytes leave in pieces of at most the burst. The first piece finds the bucket full, the
// second waits 1s for 100 tokens, and the third waits 500ms for 50.
TEST(RateLimitedStream, WritesInBurstPiecesAfterWaiting) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto below = std::make_shared<ScriptStream>(io);
  auto limiter = std::make_shared<Limiter>(100, 100, clock);
  RateLimitedStream s(below, limiter);
  std::string data(250, 'x');
  EXPECT_FALSE(RunAsync(io, [&] { return s.Write(asio::buffer(data)); }));
  EXPECT_EQ(below->written, data);
  EXPECT_EQ(below->writeCalls, 3);  // 100 + 100 + 50
  EXPECT_EQ(clock->sleeps, (std::vector<LimiterClock::Duration>{1s, 500ms}));

  // A failed write returns at once.
  below->writeResults = {ErrorCode(asio::error::broken_pipe)};
  clock->sleeps.clear();
  EXPECT_EQ(RunAsync(io, [&] { return s.Write(asio::buffer(data)); }), asio::error::broken_pipe);
  // Only one more call reaches the stream below before the error comes back.
  EXPECT_EQ(below->writeCalls, 4);
}

// 300 bytes are ready below, but each read returns at most the 100-byte burst. The second read is
// the first to sleep, and the failed fourth read adds no sleep.
TEST(RateLimitedStream, ReadsAtMostBurstThenPaysForThem) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto below = std::make_shared<ScriptStream>(io);
  below->reads = {{{}, std::string(300, 'r')}, {ErrorCode(asio::error::connection_reset), ""}};
  RateLimitedStream s(below, std::make_shared<Limiter>(100, 100, clock));
  char buf[1000];
  auto read = [&] { return RunAsync(io, [&] { return s.ReadSome(asio::buffer(buf)); }); };
  EXPECT_EQ(std::get<1>(read()), 100u);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(std::get<1>(read()), 100u);
  EXPECT_EQ(clock->sleeps, std::vector<LimiterClock::Duration>{1s});
  EXPECT_EQ(std::get<1>(read()), 100u);
  auto [ec, n] = read();
  EXPECT_EQ(ec, asio::error::connection_reset);
  EXPECT_EQ(clock->sleeps.size(), 2u);  // no wait for a failed read
}

}  // namespace
}  // namespace kav::tunnel::io
