#pragma once
// Settings of a yamux session.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace kav::yamux {

struct Config {
  /// Streams opened by the peer and not yet accepted; beyond it new streams are reset.
  /// Each holds up to one receive window (256 KiB) of data until it is accepted.
  int AcceptBacklog = 256;
  /// False for a side that never calls AcceptStream: every stream the peer opens is reset
  /// at once, so none waits in the backlog holding data.
  bool AcceptStreams = true;
  /// Send a ping every KeepAliveInterval; an unanswered ping (ConnectionWriteTimeout) ends
  /// the session.
  bool EnableKeepAlive = true;
  std::chrono::milliseconds KeepAliveInterval = std::chrono::seconds(30);
  /// Longest time one write to the connection (or a ping's answer) may take before the
  /// session is considered dead.
  std::chrono::milliseconds ConnectionWriteTimeout = std::chrono::seconds(10);
  /// Each stream's receive window starts at 256 KiB and grows up to this many bytes while
  /// the reader keeps up with the sender.
  std::uint32_t MaxStreamWindowSize = 256 * 1024;
  /// A stream we open must be acknowledged within this time, or the session ends.
  /// Zero disables the limit.
  std::chrono::milliseconds StreamOpenTimeout = std::chrono::seconds(75);
  /// After Close, the peer has this long to close its side before the stream is reset.
  /// Zero disables the limit.
  std::chrono::milliseconds StreamCloseTimeout = std::chrono::minutes(5);
  /// After a clean end (Close, GoAway(normal) sent), once the last frames are written our
  /// side of the connection is half-closed where it can be, and what the peer still sends is
  /// read and dropped until its end of stream, for at most this long; only then is the
  /// connection closed (closing with unread bytes would send a reset, and the peer could
  /// lose our last frames). Zero closes at once. Faults always close at once.
  std::chrono::milliseconds LingerTimeout = std::chrono::seconds(2);
  /// Time of every limit of the session and its streams (keep-alive, pings, connection
  /// writes, stream open and close limits, the linger, read and write deadlines) and of
  /// window growth; tests pass a virtual clock. Null means the real one.
  std::shared_ptr<kav::Clock> Clock = RealClock();
};

/// Rejects settings a session cannot run with.
Result<> VerifyConfig(const Config& cfg);

}  // namespace kav::yamux
