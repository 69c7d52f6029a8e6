#pragma once
// Runs one coroutine to completion on a private io_context, for tests.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kav::testing {

/// Runs fn() (returning asio::awaitable<T>) on io until io has no more work,
/// rethrows what it threw, and returns its result.
template <class Fn>
auto RunAsync(boost::asio::io_context& io, Fn&& fn) {
  using Awaitable = decltype(fn());
  using T = typename Awaitable::value_type;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::forward<Fn>(fn)(), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::forward<Fn>(fn)(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace kav::testing
