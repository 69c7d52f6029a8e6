#pragma once
// The watchdogs of a yamux session, on the clock seam (virtual time in tests): pings and
// their round-trip time, the keep-alive that ends a session whose peer stops answering, and
// the limit on one connection write.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "yamux/config.hpp"
#include "yamux/sender.hpp"

namespace kav::yamux {

class Watchdog final : public WriteListener {
 public:
  Watchdog(asio::any_io_executor ex, const Config& cfg, Sender& sender);

  Clock& GetClock() { return *clock_; }
  /// Sleeps d on the clock, or less when wake is cancelled (wake must not expire on its
  /// own: its expiry stays at time_point::max()). The session's stream timers wait this way.
  asio::awaitable<void> Sleep(Clock::Duration d, asio::steady_timer& wake);

  /// Round-trip time of one ping; Errc::timeout when unanswered within the connection write
  /// limit, session_shutdown after Stop.
  asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Ping();
  /// The peer answered ping id.
  void Answered(std::uint32_t id);
  /// Round-trip time of the last answered ping; zero before the first.
  std::chrono::nanoseconds RTT() const { return rtt_; }

  /// Pings every keep-alive interval; returns keepalive_timeout for the first ping left
  /// unanswered for a whole connection write limit in which nothing arrived from the peer
  /// (`received` counts the bytes read off the connection), or nothing after Stop. While the
  /// peer's bytes keep arriving the ping waits on: on a slow link its answer queues behind
  /// what we wrote before the ping, and the peer is plainly alive.
  asio::awaitable<ErrorCode> KeepAlive(const std::uint64_t& received);
  /// Returns connection_write_timeout when one connection write takes longer than the
  /// limit, or nothing after Stop.
  asio::awaitable<ErrorCode> WatchWrites();
  void OnWriteStart() override;

  /// Ends the pings and the keep-alive (the session is closing; what is queued still goes
  /// out under the write limit).
  void StopPings();
  /// Ends every wait and watch (the connection is closed).
  void Stop();

 private:
  struct PingWait;
  // A ping, answered within the write limit, or also later while *received grows.
  asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> ping(const std::uint64_t* received);

  asio::any_io_executor ex_;
  std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds keepAliveInterval_;
  const std::chrono::milliseconds writeTimeout_;
  Sender& sender_;

  std::uint32_t nextPing_ = 0;
  std::chrono::nanoseconds rtt_{0};
  std::map<std::uint32_t, std::shared_ptr<PingWait>> pings_;

  Clock::TimePoint writeStart_{};
  bool watchIdle_ = false;
  asio::steady_timer watchWake_;      // wakes the write watch: a write starts, or Stop
  asio::steady_timer keepAliveWake_;  // ends the keep-alive's sleep at StopPings
  bool pingsStopped_ = false;
  bool stopped_ = false;
};

}  // namespace kav::yamux
