#pragma once
// Durations written as Go writes them, for flags such as --timeout.

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace kav {

/// A sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
/// "µs", "ms", "s", "m", "h"), as "1m30s" or "2.5s", optionally signed; "0" alone needs no
/// unit. Fails with `time: invalid duration "TEXT"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace kav
