/*
 * Supplies the real steady clock and Asio-timer sleeps behind the Clock interface.
 */
#include "base/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav {
namespace {

namespace asio = boost::asio;

class realClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> Sleep(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple returns a cancelled wait as a value instead of throwing, so Sleep simply returns
    // early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // One instance is built on the first call and then shared by every caller.
  static auto clock = std::make_shared<realClock>();
  return clock;
}

}  // namespace kav
