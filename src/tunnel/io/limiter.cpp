/*
 * Implements a token bucket. A Limiter holds up to burst tokens, refilled at rate per second, and
 * RateLimitedStream charges each byte read or written to it. Time comes from a LimiterClock:
 * RealLimiterClock shares one steady-clock instance, and another clock can be passed in. A
 * reservation always succeeds by letting the balance go negative; the debt becomes the wait it
 * returns.
 */
#include "tunnel/io/limiter.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::tunnel::io {

namespace {

class RealClock final : public LimiterClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<ErrorCode> Sleep(asio::any_io_executor ex, Duration d) override {
    asio::steady_timer t(ex, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
};

}  // namespace

std::shared_ptr<LimiterClock> RealLimiterClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

// Burst is at least 1, and the bucket starts full.
Limiter::Limiter(double rate, std::int64_t burst, std::shared_ptr<LimiterClock> clock)
    : rate_(rate),
      burst_(std::max<std::int64_t>(burst, 1)),
      clock_(std::move(clock)),
      tokens_(static_cast<double>(burst_)),
      last_(clock_->Now()) {}

LimiterClock::Duration Limiter::Reserve(std::int64_t n) {
  // Clamping to burst keeps one request from needing more than a full bucket. A negative n charges
  // nothing.
  n = std::clamp<std::int64_t>(n, 0, burst_);
  std::lock_guard lock(mu_);
  auto now = clock_->Now();
  // The bucket refills only when time has moved forward, so a clock that stands still or goes back
  // never removes tokens.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  // Tokens are taken even when they run out. Example: at rate 1000/s with burst 500 and an empty
  // bucket, reserving 500 leaves -500 and returns 0.5 s. The next caller then finds that debt
  // first.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return LimiterClock::Duration::zero();
  return std::chrono::duration_cast<LimiterClock::Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

asio::awaitable<ErrorCode> Limiter::WaitN(asio::any_io_executor ex, std::int64_t n) {
  auto d = Reserve(n);
  if (d <= LimiterClock::Duration::zero()) co_return ErrorCode();
  co_return co_await clock_->Sleep(std::move(ex), d);
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> RateLimitedStream::ReadSome(asio::mutable_buffer buf) {
  // Reading at most burst bytes keeps one read's charge within what Reserve accepts. The wait
  // comes after the read, for the bytes actually received.
  std::size_t max = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(limiter_->Burst()));
  auto [ec, n] = co_await next_->ReadSome(asio::buffer(buf.data(), max));
  if (ec) co_return std::tuple{ec, n};
  if (auto wec = co_await limiter_->WaitN(Executor(), static_cast<std::int64_t>(n))) co_return std::tuple{wec, n};
  co_return std::tuple{ErrorCode(), n};
}

asio::awaitable<ErrorCode> RateLimitedStream::Write(asio::const_buffer buf) {
  auto p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  const auto burst = static_cast<std::size_t>(limiter_->Burst());
  while (left > 0) {
    // Writes are charged before they are sent, one burst-sized piece at a time.
    std::size_t n = std::min(left, burst);
    if (auto ec = co_await limiter_->WaitN(Executor(), static_cast<std::int64_t>(n))) co_return ec;
    if (auto ec = co_await next_->Write(asio::buffer(p, n))) co_return ec;
    p += n;
    left -= n;
  }
  co_return ErrorCode();
}

}  // namespace kav::tunnel::io
