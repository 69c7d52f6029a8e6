#pragma once
// One yamux stream: a kav::Stream with half-close, reset and deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.hpp"
#include "base/clock.hpp"
#include "base/stream.hpp"
#include "yamux/flow.hpp"
#include "yamux/sender.hpp"

namespace kav::yamux {

class Session;

/// A buffered chunk at least this large is handed over by ReadSomeOwned rather than copied.
inline constexpr std::size_t kMinOwnedRead = 16 * 1024;

/// A stream of a Session. Reads return the peer's bytes in order and end with eof after the
/// peer's half-close; a reset ends both directions with Errc::stream_reset; when the session
/// ends, pending and later operations fail with Errc::session_shutdown (bytes already received
/// are still read first). Destroying a stream that was neither closed nor reset resets it.
/// Thread safety: use from the session's executor only.
class Stream final : public kav::Stream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }

  asio::any_io_executor Executor() override;
  /// While it waits, buf is lent to the session, which reads the next payload straight into
  /// it; a cancelled ReadSome returns operation_aborted (or bytes that already landed) once
  /// the session no longer uses buf.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  /// Bytes that arrived while no reader waited are handed over in the buffer they were
  /// received into (the first one buffered, or what is left of it, when that is at least
  /// kMinOwnedRead bytes), without a copy.
  asio::awaitable<OwnedRead> ReadSomeOwned(asio::mutable_buffer buf) override;
  /// Returns once every byte was handed to the connection (the buffer is not copied: it
  /// must stay unchanged until then); waits while the peer's window is used up or the
  /// session's send queue is full. Bytes already queued when the deadline passes, the
  /// stream is closed or the coroutine is cancelled are still waited for before it returns.
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// Returns once every byte is queued (the owner is held until they are written), with the
  /// same waits as Write: the peer's window and the session's send queue bound what is held.
  asio::awaitable<ErrorCode> WriteOwned(asio::const_buffer buf, std::shared_ptr<const void> owner) override;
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

  /// A read (write) pending or started after the deadline fails with Errc::timeout. The
  /// deadline is a time of the session's clock (GetClock(); virtual time in tests);
  /// Clock::TimePoint::max(), the default, removes the limit.
  void SetReadDeadline(Clock::TimePoint t);
  void SetWriteDeadline(Clock::TimePoint t);
  /// The session's clock, on which deadlines and the stream's time limits run.
  Clock& GetClock() const;

  /// Received bytes not yet read, and the bytes the peer may still send (diagnostics).
  std::size_t Buffered() const { return buffered_; }
  /// Memory the buffered bytes hold (diagnostics).
  std::size_t HeldBytes() const {
    std::size_t n = 0;
    for (const auto& c : chunks_) n += c.data.capacity();
    return n;
  }
  std::uint32_t RecvWindow() const { return recvWindow_.Available(); }
  std::uint32_t SendWindow() const { return static_cast<std::uint32_t>(sendWindow_.Available()); }

 private:
  friend class Session;
  struct Chunk {
    ByteBuffer data;
    std::size_t off = 0;
  };

  // What the session's dispatch tells the stream.
  void acked();
  ErrorCode windowUpdate(std::uint32_t n);
  // A data frame of n bytes arrived: checked against our side and the window.
  ErrorCode admit(std::uint32_t n);
  // Nobody reads any more (closed or reset): arriving bytes are dropped.
  bool dropping() const { return closedLocal_ || reset_; }
  // Dropped bytes: their credit goes back so a peer still writing is not held up.
  void giveBack(std::uint32_t n);
  void receiving(std::size_t n) { incoming_ = n; }
  // The buffer of a reader waiting in ReadSome with nothing buffered: a payload may be read
  // straight into it (empty when not).
  std::span<std::uint8_t> landingZone() const;
  // The session reads into the landing zone (busy), or has landed n more bytes there (or
  // none).
  void landing(bool busy, std::size_t n = 0);
  void deliver(ByteBuffer&& data);
  void finReceived();
  void resetReceived();
  // The session let go of the stream (removed from its table, or the session ended).
  void detach();

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf);
  ErrorCode writeBlocked() const;
  asio::awaitable<ErrorCode> awaitWritten();
  // Queues buf as data frames as the window and the send queue allow: borrowed (write_
  // counts them) without an owner, else held by it.
  asio::awaitable<ErrorCode> queueData(asio::const_buffer buf, const std::shared_ptr<const void>* owner);
  void maybeUpdateWindow();
  void wakeAll();

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;

  std::deque<Chunk> chunks_;
  std::size_t buffered_ = 0;
  std::size_t incoming_ = 0;  // payload being read off the connection, not yet buffered
  asio::mutable_buffer landing_;  // a waiting reader's buffer, lent to the session
  bool landingBusy_ = false;      // the session is reading into it
  std::size_t landed_ = 0;        // bytes landed there, not yet returned by ReadSome
  yamux::RecvWindow recvWindow_;
  yamux::SendWindow sendWindow_;

  bool acked_ = false;        // the peer acknowledged a stream we opened
  bool sentFin_ = false;
  bool recvFin_ = false;
  bool reset_ = false;
  bool closedLocal_ = false;  // Close(): reads and writes end here
  bool removed_ = false;      // no longer known to the session

  // Deadlines on the session's clock; a waiting read or write sleeps on it until then, or
  // until its wake is cancelled. Without a deadline it waits on the wake alone.
  Clock::TimePoint readDeadline_ = Clock::TimePoint::max();
  Clock::TimePoint writeDeadline_ = Clock::TimePoint::max();
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  WriteOp write_;  // the Write in progress, as the sender sees it
  // Cancelled when the stream's open and close time limits (the session's openWatch and
  // closeWatch, asleep on its clock) no longer apply.
  asio::steady_timer openWake_;
  asio::steady_timer closeWake_;
};

}  // namespace kav::yamux
