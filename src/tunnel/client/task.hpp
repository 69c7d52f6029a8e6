#pragma once
// Starting engine tasks: a coroutine on the engine's executor whose unexpected fault is
// logged instead of taking the service down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "tunnel/client/log.hpp"

namespace kav::tunnel::client {

/// Logs an unexpected fault: "panic error: %v" and a second error line with the call stack.
void LogPanic(const Logger& xl, std::exception_ptr e,
              std::source_location where = std::source_location::current());

/// Runs fn() (returning asio::awaitable<void>) as a task of its own on executor.
template <class Fn>
void SpawnTask(boost::asio::any_io_executor executor, Logger xl, Fn&& fn) {
  boost::asio::co_spawn(executor, std::forward<Fn>(fn), [xl = std::move(xl)](std::exception_ptr e) {
    if (e) LogPanic(xl, e);
  });
}

}  // namespace kav::tunnel::client
