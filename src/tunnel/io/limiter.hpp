#pragma once
// A token-bucket rate limiter (one token per byte) and the stream layer that
// applies it in both directions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/stream.hpp"

namespace kav::tunnel::io {

/// Time source and sleeper of a Limiter; a seam so tests run without waiting.
class LimiterClock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LimiterClock() = default;
  virtual TimePoint Now() = 0;
  /// Waits for d on the given executor; an error ends the wait early.
  virtual asio::awaitable<ErrorCode> Sleep(asio::any_io_executor ex, Duration d) = 0;
};

/// steady_clock and an Asio timer.
std::shared_ptr<LimiterClock> RealLimiterClock();

/// Refills `rate` tokens per second up to `burst`; starts full. Waiting for n tokens
/// reserves them at once (the bucket may go negative) and sleeps until the moment
/// they are covered, so waiters are served in order. Thread-safe.
class Limiter {
 public:
  /// rate > 0 tokens per second; burst >= 1 (smaller values are raised to 1).
  Limiter(double rate, std::int64_t burst, std::shared_ptr<LimiterClock> clock = RealLimiterClock());

  double Rate() const { return rate_; }
  std::int64_t Burst() const { return burst_; }

  /// Takes n tokens now and returns how long the caller must wait before using them.
  /// n is capped at Burst() (the layers below never ask for more).
  LimiterClock::Duration Reserve(std::int64_t n);

  /// Reserve, then sleep for the delay.
  asio::awaitable<ErrorCode> WaitN(asio::any_io_executor ex, std::int64_t n);

 private:
  std::mutex mu_;
  double rate_;
  std::int64_t burst_;
  std::shared_ptr<LimiterClock> clock_;
  double tokens_;
  LimiterClock::TimePoint last_;
};

/// Reads: asks the stream below for at most Burst() bytes, then waits for as many
/// tokens as it got. Writes: pieces of at most Burst() bytes, each after waiting for
/// its tokens. A failed read or write returns at once. Close closes the stream below.
class RateLimitedStream final : public StreamLayer {
 public:
  RateLimitedStream(StreamPtr next, std::shared_ptr<Limiter> limiter)
      : StreamLayer(std::move(next)), limiter_(std::move(limiter)) {}
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;

 private:
  std::shared_ptr<Limiter> limiter_;
};

}  // namespace kav::tunnel::io
