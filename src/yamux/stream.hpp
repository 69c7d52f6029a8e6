#pragma once
// One yamux stream: a kav::Stream with half-close, reset and deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.hpp"
#include "base/stream.hpp"

namespace kav::yamux {

class Session;

/// A stream of a Session. Reads return the peer's bytes in order and end with eof after the
/// peer's half-close; a reset ends both directions with Errc::stream_reset; when the session
/// ends, pending and later operations fail with Errc::session_shutdown (bytes already received
/// are still read first). Destroying a stream that was neither closed nor reset resets it.
/// Thread safety: use from the session's executor only.
class Stream final : public kav::Stream, public std::enable_shared_from_this<Stream> {
 public:
  using Clock = std::chrono::steady_clock;

  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }

  asio::any_io_executor Executor() override;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  /// Returns once every byte is queued for the connection; waits while the peer's window is
  /// used up or the session's send queue is full.
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// Full close: sends FIN after the data already written and stops reading (pending and
  /// later operations fail with operation_aborted). Unread bytes and bytes the peer still
  /// sends are dropped and their window credit given back, so a peer still writing is not
  /// held up; if the peer does not close its side within the close time limit the stream
  /// is reset.
  void Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  /// Half-close: sends FIN after the data already written; reading goes on until the peer's
  /// eof. Later writes fail with Errc::stream_closed. Fails (sending nothing) after a reset,
  /// Close or the end of the session.
  ErrorCode CloseWrite() override;
  /// Abandons the stream at once: sends RST, drops unread bytes, and makes every operation on
  /// both ends fail with Errc::stream_reset.
  void Reset();

  /// A read (write) pending or started after the deadline fails with Errc::timeout.
  /// Clock::time_point::max() removes the limit.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  /// Received bytes not yet read, and the bytes the peer may still send (diagnostics).
  std::size_t Buffered() const { return buffered_; }
  std::uint32_t RecvWindow() const { return recvWindow_; }
  std::uint32_t SendWindow() const { return static_cast<std::uint32_t>(sendWindow_); }

 private:
  friend class Session;
  struct Chunk {
    ByteBuffer data;
    std::size_t off = 0;
  };

  ErrorCode writeBlocked() const;
  void maybeUpdateWindow();
  void wakeAll();

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;

  std::deque<Chunk> chunks_;
  std::size_t buffered_ = 0;
  std::size_t incoming_ = 0;  // payload being read off the connection, not yet buffered
  std::uint32_t recvWindow_;  // bytes the peer may send before our next window update
  std::uint32_t target_;      // recvWindow_ + buffered_ is topped up to this
  std::uint64_t sendWindow_;  // bytes we may send
  Clock::time_point epochStart_;  // when the last window update was sent

  bool acked_ = false;        // the peer acknowledged a stream we opened
  bool sentFin_ = false;
  bool recvFin_ = false;
  bool reset_ = false;
  bool closedLocal_ = false;  // Close(): reads and writes end here
  bool removed_ = false;      // no longer known to the session
  bool waitingSpace_ = false;

  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  asio::steady_timer openTimer_;
  asio::steady_timer closeTimer_;
};

}  // namespace kav::yamux
