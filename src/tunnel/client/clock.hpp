#pragma once
// The clock and sleeps of the engine's schedules (reconnection waits, proxy status checks,
// heartbeats), behind a seam so that tests run them on virtual time; and the process-wide
// seeded random generator behind the randomised waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kav::tunnel::client {

namespace asio = boost::asio;

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  /// Returns once d has passed, or early when the awaiting coroutine is cancelled (for
  /// example as the losing side of `a || b`). Runs on the caller's executor.
  virtual asio::awaitable<void> Sleep(Duration d) = 0;
};

/// The steady clock and Asio timers.
std::shared_ptr<Clock> RealClock();

/// Seeds the process-wide generator (the engine seeds it once at start-up with the current
/// time in nanoseconds). Thread-safe.
void SeedRandom(std::uint64_t seed);
/// A number drawn uniformly from [lo, hi) with the process-wide generator. Thread-safe.
std::int64_t RandomBetween(std::int64_t lo, std::int64_t hi);

/// Sleeps d × n / 1000, n drawn from [minRatio×1000, maxRatio×1000) (both cut to whole
/// numbers; n = the lower bound when the range is empty), and returns that duration.
asio::awaitable<Clock::Duration> RandomSleep(Clock& clock, Clock::Duration d, double minRatio,
                                             double maxRatio);

/// Draws the pause RandomSleep takes, without sleeping.
Clock::Duration RandomSleepDuration(Clock::Duration d, double minRatio, double maxRatio);

}  // namespace kav::tunnel::client
