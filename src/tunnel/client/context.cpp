/*
 * Context values carry a logger, an observer and a shared cancellation state. WithCancel gives the
 * child a new CancelState registered with the parent's, so cancelling the parent cancels the child
 * but not the reverse. Wait suspends a coroutine until its state is cancelled. CancelState keeps
 * its callbacks under a mutex and runs each one at most once, outside the lock.
 */
#include "tunnel/client/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kav::tunnel::client {

struct Context::CancelState {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  // Registers fn to run at cancellation; returns 0 (fn not kept) when already cancelled.
  std::uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // nextID starts at 1, so 0 is never issued as an ID and can mean "already cancelled".
    if (cancelled) return 0;
    std::uint64_t id = nextID++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
  void Cancel() {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // The callbacks are taken out under the lock but run after it is released, so a callback may
      // call back into this state without deadlock.
      fns.swap(callbacks);
    }
    for (auto& [id, fn] : fns) fn();
  }
  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<CancelState>();
  child.cancel_ = state;
  if (parent.cancel_) {
    // A weak pointer keeps the parent's callback from holding the child's state alive.
    std::weak_ptr<CancelState> weak = state;
    if (parent.cancel_->Register([weak] {
          if (auto s = weak.lock()) s->Cancel();
        }) == 0) {
      // The parent was already cancelled, so the child starts cancelled.
      state->Cancel();
    }
  }
  return {child, [state] { state->Cancel(); }};
}

Context Context::WithLogger(const Context& parent, Logger xl) {
  Context child = parent;
  child.logger_ = std::move(xl);
  return child;
}

Context Context::WithObserver(const Context& parent, std::shared_ptr<ServiceObserver> observer) {
  Context child = parent;
  child.observer_ = std::move(observer);
  return child;
}

bool Context::Cancelled() const { return cancel_ && cancel_->Cancelled(); }

asio::awaitable<void> Context::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  // At max() the timer never expires by itself. as_tuple turns the aborted wait into a value
  // instead of an exception.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  if (!cancel_) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));  // only a cancellation ends it
    co_return;
  }
  std::uint64_t id = cancel_->Register([ex, timer] {
    // The timer is changed only through a post to its executor, even when Cancel runs on another
    // thread; changing the expiry aborts the pending wait.
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  // Already cancelled: return at once without waiting.
  if (id == 0) co_return;
  struct Unregister {
    std::shared_ptr<CancelState> state;
    std::uint64_t id;
    // Unregisters when the wait ends or the coroutine is destroyed, so the state no longer holds
    // the callback and its timer.
    ~Unregister() { state->Unregister(id); }
  } guard{cancel_, id};
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

Logger FromContextSafe(const Context& ctx) {
  return ctx.LoggerValue() ? *ctx.LoggerValue() : Logger();
}

}  // namespace kav::tunnel::client
