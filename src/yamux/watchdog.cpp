/*
 * Runs a session's timing checks on an injectable clock: pings that wait for an answer, a
 * keep-alive loop built on them, and a watch on how long one connection write takes. Each wait
 * races a clock sleep against a steady_timer that expires at time_point::max(), so that timer ends
 * a wait only when cancelled. Answered, OnWriteStart, StopPings and Stop cancel those timers to
 * wake the waiters. A ping stays in pings_ under its id until its own coroutine erases it.
 * StopPings ends pings and keep-alive but leaves writes watched, and Stop ends the write watch as
 * well.
 */
#include "yamux/watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "yamux/errors.hpp"

namespace kav::yamux {
namespace {

using namespace asio::experimental::awaitable_operators;
// as_tuple returns operation_aborted as a value instead of throwing, which lets a cancel act as a
// plain wake-up.
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
// Expiry for the wake timers, so they never fire on their own and only cancel() completes their
// waits.
constexpr auto kForever = asio::steady_timer::time_point::max();

}  // namespace

// Shared by the waiting ping and by Answered and StopPings; answered tells a cancel caused by the
// reply apart from a cancel caused by StopPings.
struct Watchdog::PingWait {
  explicit PingWait(asio::any_io_executor ex) : wake(ex, kForever) {}
  asio::steady_timer wake;
  bool answered = false;
};

Watchdog::Watchdog(asio::any_io_executor ex, const Config& cfg, Sender& sender)
    : ex_(ex),
      clock_(cfg.Clock ? cfg.Clock : RealClock()),
      keepAliveInterval_(cfg.KeepAliveInterval),
      writeTimeout_(cfg.ConnectionWriteTimeout),
      sender_(sender),
      watchWake_(ex, kForever),
      keepAliveWake_(ex, kForever) {}

asio::awaitable<void> Watchdog::Sleep(Clock::Duration d, asio::steady_timer& wake) {
  // The || operator resumes on whichever finishes first and cancels the other, so cancelling wake
  // cuts the sleep short.
  co_await (clock_->Sleep(d) || wake.async_wait(kWait));
}

asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Watchdog::Ping() { return ping(nullptr); }

asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Watchdog::ping(const std::uint64_t* received) {
  using Result = std::tuple<ErrorCode, std::chrono::nanoseconds>;
  if (pingsStopped_) co_return Result{Errc::session_shutdown, {}};
  // nextPing_ is uint32_t, so ids wrap after 2^32 pings; the id travels in the frame's length
  // field.
  const auto id = nextPing_++;
  // Both the map and this coroutine hold the wait, so Answered and StopPings can reach it while
  // this frame is suspended.
  auto wait = std::make_shared<PingWait>(ex_);
  pings_[id] = wait;
  const auto start = clock_->Now();
  sender_.Send({.type = FrameType::Ping, .flags = kFlagSYN, .streamID = 0, .length = id});
  // The answer (or Stop) cancels the wait; otherwise the limit ends it, unless the peer's
  // bytes arrived meanwhile and the caller lets that extend it.
  for (;;) {
    // Byte count at the start of each round. Example: with a 10s limit and bytes arriving at 7s,
    // at 10s *received differs from seen, so the ping waits until 20s. Ping() passes nullptr and
    // so gets a single round.
    const std::uint64_t seen = received ? *received : 0;
    co_await (clock_->Sleep(writeTimeout_) || wait->wake.async_wait(kWait));
    if (wait->answered || pingsStopped_ || !received || *received == seen) break;
  }
  // Erased before the result is built, so a late Answered for this id finds nothing.
  pings_.erase(id);
  if (wait->answered) {
    // The measured time includes any extra rounds the ping waited through.
    rtt_ = clock_->Now() - start;
    co_return Result{ErrorCode{}, rtt_};
  }
  if (pingsStopped_) co_return Result{Errc::session_shutdown, {}};
  co_return Result{Errc::timeout, {}};
}

// Ids that are unknown or already finished are ignored, for example an answer that comes after the
// ping timed out.
void Watchdog::Answered(std::uint32_t id) {
  auto it = pings_.find(id);
  if (it == pings_.end()) return;
  it->second->answered = true;
  it->second->wake.cancel();
}

asio::awaitable<ErrorCode> Watchdog::KeepAlive(const std::uint64_t& received) {
  for (;;) {
    // Stop is checked again after each await because StopPings can run while this coroutine is
    // suspended. A stop returns no error instead of the ping's session_shutdown.
    if (pingsStopped_) co_return ErrorCode{};
    co_await Sleep(keepAliveInterval_, keepAliveWake_);
    if (pingsStopped_) co_return ErrorCode{};
    auto [ec, rtt] = co_await ping(&received);
    if (pingsStopped_) co_return ErrorCode{};
    // Any ping error, timeout included, ends the keep-alive as keepalive_timeout.
    if (ec) co_return Errc::keepalive_timeout;
  }
}

void Watchdog::OnWriteStart() {
  writeStart_ = clock_->Now();
  // Cancels only the idle wait. While the watch sleeps toward a deadline, a new write just moves
  // writeStart_, and that is read when the sleep ends.
  if (watchIdle_) watchWake_.cancel();
}

asio::awaitable<ErrorCode> Watchdog::WatchWrites() {
  // Wakes once per limit while writes keep starting, not once per write. Goes on while the
  // session closes: the last writes are held to the limit too.
  for (;;) {
    if (stopped_) co_return ErrorCode{};
    if (!sender_.Writing()) {
      watchIdle_ = true;
      co_await watchWake_.async_wait(kWait);
      watchIdle_ = false;
      continue;
    }
    // Example: a write starts at 3s with a 10s limit, so the deadline is 13s. If another write
    // began at 8s, waking at 13s gives a deadline of 18s and 5s more of sleep.
    const auto deadline = writeStart_ + writeTimeout_;
    const auto now = clock_->Now();
    if (now >= deadline) co_return Errc::connection_write_timeout;
    co_await Sleep(deadline - now, watchWake_);
  }
}

void Watchdog::StopPings() {
  if (pingsStopped_) return;
  pingsStopped_ = true;
  for (auto& [id, p] : pings_) p->wake.cancel();
  keepAliveWake_.cancel();
}

void Watchdog::Stop() {
  // Called before the stopped_ check, so Stop alone also ends the pings; StopPings returns at once
  // when repeated.
  StopPings();
  if (stopped_) return;
  stopped_ = true;
  watchWake_.cancel();
}

}  // namespace kav::yamux
