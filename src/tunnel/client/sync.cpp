#include "tunnel/client/sync.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kav::tunnel::client {

asio::awaitable<void> WaitList::Wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Still listed when the wait ended by cancellation rather than by NotifyAll.
  std::erase(waiters_, timer);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void WaitList::NotifyAll() {
  // Expiring (rather than cancelling) cannot be missed by a waiter that has not reached its
  // async_wait yet.
  for (auto& t : std::exchange(waiters_, {})) t->expires_at(asio::steady_timer::time_point::min());
}

}  // namespace kav::tunnel::client
