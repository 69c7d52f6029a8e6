#pragma once
// Coroutine synchronisation for the engine's tasks: wait lists, one-shot events, bounded
// queues that close like pipes (items queued before Close are still delivered; senders fail
// once closed, also those already waiting), and an async mutex that may be held across
// co_await.
//
// Thread safety: none. Every object is used from the engine's executor only (one thread).
// A coroutine that waits here must keep the object alive (hold the owner's shared_ptr).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kav::tunnel::client {

namespace asio = boost::asio;

/// Coroutines waiting for a condition to change; the waker calls NotifyAll.
class WaitList {
 public:
  /// Suspends until the next NotifyAll. When the waiting coroutine is cancelled (for
  /// example as the losing side of `a || b`) it throws system_error(operation_aborted).
  asio::awaitable<void> Wait();
  void NotifyAll();
  bool Empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

/// A one-shot signal: raised once, waited on by any number of tasks.
class Event {
 public:
  void Set() {
    if (set_) return;
    set_ = true;
    waiters_.NotifyAll();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) co_await waiters_.Wait();
  }

 private:
  bool set_ = false;
  WaitList waiters_;
};

/// A bounded first-in first-out queue between tasks.
template <class T>
class Queue {
 public:
  /// A capacity of 0 counts as 1 (there is no hand-over without a buffer).
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  /// Appends v, waiting while the queue is full. Returns false (dropping v) when the queue
  /// is closed, including when it is closed while this sender waits.
  asio::awaitable<bool> Send(T v) {
    while (!closed_ && items_.size() >= capacity_) co_await notFull_.Wait();
    if (closed_) co_return false;
    items_.push_back(std::move(v));
    notEmpty_.NotifyAll();
    co_return true;
  }

  /// Appends v when there is room; false when full or closed.
  bool TrySend(T v) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.NotifyAll();
    return true;
  }

  /// Takes the oldest item, waiting while the queue is empty and open. Returns nullopt
  /// once the queue is closed and empty.
  asio::awaitable<std::optional<T>> Receive() {
    while (items_.empty() && !closed_) co_await notEmpty_.Wait();
    if (items_.empty()) co_return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.NotifyAll();
    co_return v;
  }

  /// Refuses further items; queued items stay receivable.
  void Close() {
    if (closed_) return;
    closed_ = true;
    notFull_.NotifyAll();
    notEmpty_.NotifyAll();
  }
  bool Closed() const { return closed_; }
  std::size_t Size() const { return items_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  WaitList notFull_, notEmpty_;
};

class AsyncMutex;

/// Holds an AsyncMutex until destroyed.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();
  void Unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

/// A mutual-exclusion lock for tasks; it may be held across suspension points.
class AsyncMutex {
 public:
  asio::awaitable<AsyncLock> Lock() {
    while (locked_) co_await released_.Wait();
    locked_ = true;
    co_return AsyncLock(this);
  }

 private:
  friend class AsyncLock;
  void unlock() {
    locked_ = false;
    released_.NotifyAll();
  }
  bool locked_ = false;
  WaitList released_;
};

inline AsyncLock& AsyncLock::operator=(AsyncLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}
inline AsyncLock::~AsyncLock() { Unlock(); }
inline void AsyncLock::Unlock() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

}  // namespace kav::tunnel::client
