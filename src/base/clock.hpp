#pragma once
// The clock and sleeps of the engine's schedules and watchdogs (reconnection waits, proxy
// status checks, heartbeats, every yamux time limit and stream deadline), behind a seam so
// that tests run them on virtual time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace kav {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  /// Returns once d has passed, or early when the awaiting coroutine is cancelled (for
  /// example as the losing side of `a || b`). Runs on the caller's executor.
  virtual boost::asio::awaitable<void> Sleep(Duration d) = 0;
};

/// The steady clock and Asio timers.
std::shared_ptr<Clock> RealClock();

}  // namespace kav
