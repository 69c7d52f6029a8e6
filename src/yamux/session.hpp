#pragma once
// A yamux session over any kav::Stream, in the client role (odd stream IDs) or the server
// role (even stream IDs). Knows nothing of what the streams carry.
//
// The session keeps the table of streams and the accept queue, dispatches each frame read to
// its stream, and ends everything on shutdown. Its pieces: Sender (queues and the one
// writer task), FrameReader (headers and payloads off the connection), Watchdog (pings,
// keep-alive, write limit), and each stream's SendWindow/RecvWindow. Every timer of the
// session and its streams runs on the clock seam (Config::Clock).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <deque>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.hpp"
#include "base/stream.hpp"
#include "yamux/config.hpp"
#include "yamux/errors.hpp"
#include "yamux/frame.hpp"
#include "yamux/frame_reader.hpp"
#include "yamux/sender.hpp"
#include "yamux/stream.hpp"
#include "yamux/watchdog.hpp"

namespace kav::yamux {

/// Whether a kept receive buffer of `capacity` bytes may take a payload of `n` bytes: it holds
/// it and wastes at most the payload's size or 4 KiB, whichever is more.
constexpr bool ChunkFits(std::size_t capacity, std::size_t n) {
  return capacity >= n && capacity - n <= (n > 4096 ? n : 4096);
}

/// Up to kMaxKeptChunks receive buffers of at most kMaxKeptChunk bytes are kept for reuse.
inline constexpr std::size_t kMaxKeptChunks = 32;
inline constexpr std::size_t kMaxKeptChunk = 256 * 1024;
/// A receive buffer of n bytes (contents undefined): a kept one that fits, else a new one.
ByteBuffer TakeChunk(std::size_t n);
/// Keeps a drained receive buffer for reuse, or frees it. Thread-safe.
void RecycleChunk(ByteBuffer&& b);

/// The session owns the connection and its streams. It ends when Close is called, when the
/// connection fails or ends, when a keep-alive ping or a connection write exceeds its time
/// limit, when the peer sends GoAway with an error, or at the peer's first protocol violation
/// (answered with GoAway(protocol error)). Err() then tells why; every stream fails.
/// Thread safety: use from the connection's executor only (a strand if the context runs on
/// several threads).
class Session : public std::enable_shared_from_this<Session> {
 public:
  /// Starts a session and its background tasks over conn. The config must pass VerifyConfig.
  static std::shared_ptr<Session> Client(StreamPtr conn, Config cfg = {});
  static std::shared_ptr<Session> Server(StreamPtr conn, Config cfg = {});

  Session(StreamPtr conn, Config cfg, bool client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// A new stream; bytes may be written at once, before the peer acknowledges it. Fails with
  /// session_shutdown after the end, remote_go_away after the peer's GoAway, or
  /// streams_exhausted.
  std::tuple<ErrorCode, std::shared_ptr<Stream>> OpenStream();
  /// The next stream opened by the peer (acknowledged now). Several tasks may wait at once.
  asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<Stream>>> AcceptStream();
  /// Round-trip time of one ping; Errc::timeout after the connection write time limit.
  /// One ping is sent at the start to learn the round-trip time.
  asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Ping();
  /// Waits until the peer's GoAway(normal) arrives (true: it opens no more streams and takes
  /// no new ones) or the session ends (false).
  asio::awaitable<bool> WaitRemoteGoAway();
  bool RemoteGoAway() const { return remoteGoAway_; }
  /// Tells the peer to open no more streams; streams it still opens are reset. Existing
  /// streams go on.
  void GoAway();
  /// Ends the session: every stream fails with session_shutdown, GoAway(normal) and what was
  /// already queued are sent (within the write time limit), our side of the connection is
  /// half-closed (where it can be), what the peer still sends is read and dropped until its
  /// end of stream or Config::LingerTimeout, then the connection is closed. Idempotent;
  /// never blocks.
  void Close();

  bool IsClosed() const { return closing_; }
  /// Why the session ended (session_shutdown after Close); empty while it runs.
  ErrorCode Err() const { return err_; }
  /// Waits until the session has ended and its connection is closed (after the linger of a
  /// clean end); returns Err().
  asio::awaitable<ErrorCode> Wait();
  std::size_t NumStreams() const { return streams_.size(); }
  /// Bytes queued for the connection and not yet taken by the writer (diagnostics).
  std::size_t QueuedBytes() const { return sender_.QueuedBytes(); }
  asio::any_io_executor Executor() const { return ex_; }
  const Config& GetConfig() const { return cfg_; }
  /// The clock of every time limit of the session and its streams (Config::Clock).
  kav::Clock& GetClock() { return watchdog_.GetClock(); }
  const StreamPtr& Conn() const { return conn_; }

 private:
  friend class Stream;

  void start();
  bool isRemoteID(std::uint32_t id) const;
  // A stream leaves the session's table (both ends closed, or reset).
  void removeStream(std::uint32_t id);
  void shutdown(ErrorCode why, bool goAway, GoAwayCode code = GoAwayCode::Normal);
  void closeConn();
  // The connection's reading ended after shutdown (the peer's end of stream, or a failure).
  void readingEnded();

  asio::awaitable<void> recvLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> linger();
  asio::awaitable<void> watchWrites();
  asio::awaitable<void> keepAlive();
  asio::awaitable<void> measureRTT();
  asio::awaitable<void> openWatch(std::shared_ptr<Stream> s);
  asio::awaitable<void> closeWatch(std::shared_ptr<Stream> s);

  // Receiving: dispatch of each frame the reader reads.
  asio::awaitable<ErrorCode> handleStreamFrame(const Header& h);
  asio::awaitable<ErrorCode> receiveData(Stream& s, std::uint32_t n);
  void handlePing(const Header& h);
  void handleGoAway(const Header& h);

  asio::any_io_executor ex_;
  StreamPtr conn_;
  const Config cfg_;
  const bool client_;
  std::uint64_t nextID_;

  Sender sender_;
  FrameReader reader_;
  Watchdog watchdog_;

  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;  // owned by their users
  std::deque<std::shared_ptr<Stream>> acceptQ_;
  asio::steady_timer acceptWake_;

  bool closing_ = false;
  bool connClosed_ = false;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  asio::steady_timer goAwayWake_;
  bool linger_ = false;            // a clean end: the writer lingers before closing
  bool readingEnded_ = false;      // the connection's reading ended after shutdown
  asio::steady_timer lingerWake_;  // expired when reading ends or the connection closes
  ErrorCode err_;
  asio::steady_timer doneWake_;
};

}  // namespace kav::yamux
