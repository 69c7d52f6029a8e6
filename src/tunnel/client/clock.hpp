#pragma once
// The engine's clock seam (see base/clock.hpp) under its engine name, and the process-wide
// seeded random generator behind the randomised waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.hpp"

namespace kav::tunnel::client {

namespace asio = boost::asio;

// The seam itself lives in base, so that lower layers (yamux) take it too.
using kav::Clock;
using kav::RealClock;

/// Seeds the process-wide generator (the engine seeds it once at start-up with the current
/// time in nanoseconds). Thread-safe.
void SeedRandom(std::uint64_t seed);
/// A number drawn uniformly from [lo, hi) with the process-wide generator. Thread-safe.
std::int64_t RandomBetween(std::int64_t lo, std::int64_t hi);

/// Sleeps d × n / 1000, n drawn from [minRatio×1000, maxRatio×1000) (both cut to whole
/// numbers; n = the lower bound when the range is empty), and returns that duration.
asio::awaitable<Clock::Duration> RandomSleep(Clock& clock, Clock::Duration d, double minRatio,
                                             double maxRatio);

/// Draws the pause RandomSleep takes, without sleeping.
Clock::Duration RandomSleepDuration(Clock::Duration d, double minRatio, double maxRatio);

}  // namespace kav::tunnel::client
