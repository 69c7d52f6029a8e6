#pragma once
// A cancellation context: a value that copies share, cancelled once (with its children) and
// waited on by tasks; it carries the engine's Logger handle and the service's observer.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tunnel/client/log.hpp"
#include "tunnel/client/observer.hpp"

namespace kav::tunnel::client {

namespace asio = boost::asio;

class Context {
 public:
  /// The background context: never cancelled, no logger.
  Context() = default;

  /// A child cancelled by the returned function (thread-safe, idempotent) or with its parent.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  /// A child carrying xl; cancelled with its parent.
  static Context WithLogger(const Context& parent, Logger xl);
  /// A child carrying the observer (may be null); cancelled with its parent.
  static Context WithObserver(const Context& parent, std::shared_ptr<ServiceObserver> observer);

  bool Cancelled() const;
  /// Suspends until the context is cancelled. The awaiting coroutine's executor must be a
  /// single-threaded one (the engine's); the wake-up is posted to it.
  asio::awaitable<void> Wait() const;

  const std::optional<Logger>& LoggerValue() const { return logger_; }
  /// The service's observer, or null.
  const std::shared_ptr<ServiceObserver>& Observer() const { return observer_; }

  struct CancelState;

 private:
  std::shared_ptr<CancelState> cancel_;
  std::optional<Logger> logger_;
  std::shared_ptr<ServiceObserver> observer_;
};

/// The Logger handle the context carries, or a new handle without prefixes.
Logger FromContextSafe(const Context& ctx);

}  // namespace kav::tunnel::client
