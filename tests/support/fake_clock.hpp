#pragma once
// Virtual time for tests of code that takes the clock seam.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/clock.hpp"

namespace kav::support {

namespace asio = boost::asio;

/// Virtual time: sleepers wake only when the test advances the clock. The test thread runs
/// the io_context; Advance lets it run what each wake-up makes ready.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(asio::io_context& io) : io_(io) {}

  TimePoint Now() override { return now_; }

  asio::awaitable<void> Sleep(Duration d) override {
    sleeps.push_back(d);
    if (d <= Duration::zero()) co_return;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    waiters_.emplace(now_ + d, timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->second == timer) {
        waiters_.erase(it);
        break;
      }
    }
  }

  /// Moves time forward by d, waking sleepers in time order.
  void Advance(Duration d) {
    TimePoint target = now_ + d;
    Poll();
    for (;;) {
      auto it = waiters_.begin();
      if (it == waiters_.end() || it->first > target) break;
      now_ = it->first;
      auto timer = it->second;
      waiters_.erase(it);
      timer->expires_at(asio::steady_timer::time_point::min());
      Poll();
    }
    now_ = target;
    Poll();
  }

  void Poll() {
    if (io_.stopped()) io_.restart();
    io_.poll();
  }

  std::vector<Duration> sleeps;

 private:
  asio::io_context& io_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1000);
  std::multimap<TimePoint, std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace kav::support
