#pragma once
// Per-stream flow control: the window accounting of each direction, apart from any I/O, so
// the session and the stream only ask it what may be sent and what credit to give back.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
#include "yamux/errors.hpp"
#include "yamux/frame.hpp"

namespace kav::yamux {

/// What we may still send: the peer's window updates add to it, our data frames use it.
class SendWindow {
 public:
  std::uint64_t Available() const { return avail_; }
  /// A window update of the peer; the total may not pass 2^32-1.
  boost::system::error_code Grow(std::uint32_t n) {
    avail_ += n;
    if (avail_ > std::numeric_limits<std::uint32_t>::max()) return Errc::send_window_overflow;
    return {};
  }
  void Use(std::size_t n) { avail_ -= n; }

 private:
  std::uint64_t avail_ = kInitialStreamWindow;
};

/// What the peer may still send, and when and by how much to give credit back. The credit
/// tops the window plus the bytes held (buffered or being received) up to a target that
/// doubles, up to a maximum, while the reader empties half of it within a few round trips.
class RecvWindow {
 public:
  explicit RecvWindow(Clock::TimePoint now) : epochStart_(now) {}

  std::uint32_t Available() const { return window_; }
  /// A data frame of n bytes arrived.
  boost::system::error_code Use(std::uint32_t n) {
    if (n > window_) return Errc::recv_window_exceeded;
    window_ -= n;
    return {};
  }
  /// Bytes dropped unread: their credit goes back at once (returns it, to be sent).
  std::uint32_t GiveBack(std::uint32_t n) {
    window_ += n;
    return n;
  }
  /// After the reader took bytes (held: bytes received and not read, or being received):
  /// the credit to send now, 0 while it is too small to be worth a frame.
  std::uint32_t Update(std::size_t held, Clock::TimePoint now, std::chrono::nanoseconds rtt,
                       std::uint32_t max) {
    const std::uint64_t committed = std::uint64_t{window_} + held;
    if (committed >= target_ || target_ - committed < target_ / 2) return 0;  // batch small updates
    // The reader used half the window within a few round trips: the window, not the
    // reader, limits the transfer, so let it grow.
    if (rtt.count() > 0 && target_ < max && now - epochStart_ < 4 * rtt) {
      target_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{target_} * 2, max));
    }
    epochStart_ = now;
    const auto delta = static_cast<std::uint32_t>(target_ - committed);
    window_ += delta;
    return delta;
  }

 private:
  std::uint32_t window_ = kInitialStreamWindow;
  std::uint32_t target_ = kInitialStreamWindow;
  Clock::TimePoint epochStart_;  // when the last credit was sent
};

}  // namespace kav::yamux
