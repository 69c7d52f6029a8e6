/*
 * A single mutex-guarded 64-bit Mersenne Twister is seeded from the system clock on first use and
 * can be reseeded with SeedRandom. RandomBetween draws from it. RandomSleepDuration scales a
 * duration by a random per-mille factor, and RandomSleep waits that long on the given Clock.
 */
#include "tunnel/client/clock.hpp"

#include <mutex>
#include <random>

namespace kav::tunnel::client {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Generator& generator() {
  // A function-local static is constructed once, on the first call, even when several threads call
  // at once.
  static Generator g;
  return g;
}

}  // namespace

void SeedRandom(std::uint64_t seed) {
  auto& g = generator();
  std::lock_guard lock(g.mu);
  g.engine.seed(seed);
}

std::int64_t RandomBetween(std::int64_t lo, std::int64_t hi) {
  // An empty or reversed range returns lo without a draw, because the distribution needs lo <= hi
  // - 1.
  if (lo >= hi) return lo;
  auto& g = generator();
  std::lock_guard lock(g.mu);
  return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(g.engine);
}

Clock::Duration RandomSleepDuration(Clock::Duration d, double minRatio, double maxRatio) {
  auto lo = static_cast<std::int64_t>(minRatio * 1000);
  auto hi = static_cast<std::int64_t>(maxRatio * 1000);
  std::int64_t n = lo < hi ? RandomBetween(lo, hi) : lo;
  // For example, d.count() = 2000 with ratios 0.5 and 1.5 draws n from [500, 1500); n = 750 gives
  // 2000 × 750 / 1000 = 1500.
  return Clock::Duration(d.count() * n / 1000);
}

asio::awaitable<Clock::Duration> RandomSleep(Clock& clock, Clock::Duration d, double minRatio,
                                             double maxRatio) {
  Clock::Duration pause = RandomSleepDuration(d, minRatio, maxRatio);
  co_await clock.Sleep(pause);
  co_return pause;
}

}  // namespace kav::tunnel::client
