#pragma once
// A yamux session over any kav::Stream, in the client role (odd stream IDs) or the server
// role (even stream IDs). Knows nothing of what the streams carry.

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
#include "yamux/stream.hpp"

namespace kav::yamux {

/// The session owns the connection and its streams. It ends when Close is called, when the
/// connection fails or ends, when a keep-alive ping or a connection write exceeds its time
/// limit, when the peer sends GoAway with an error, or at the peer's first protocol violation
/// (answered with GoAway(protocol error)). Err() then tells why; every stream fails.
/// Thread safety: use from the connection's executor only (a strand if the context runs on
/// several threads).
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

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
  /// already queued are sent (within the write time limit), then the connection is closed.
  /// Idempotent; never blocks.
  void Close();

  bool IsClosed() const { return closing_; }
  /// Why the session ended (session_shutdown after Close); empty while it runs.
  ErrorCode Err() const { return err_; }
  /// Waits until the session has ended and its connection is closed; returns Err().
  asio::awaitable<ErrorCode> Wait();
  std::size_t NumStreams() const { return streams_.size(); }
  /// Bytes queued for the connection and not yet taken by the writer (diagnostics).
  std::size_t QueuedBytes() const { return pending_.size(); }
  asio::any_io_executor Executor() const { return ex_; }
  const Config& GetConfig() const { return cfg_; }
  const StreamPtr& Conn() const { return conn_; }

 private:
  friend class Stream;
  struct PingWait;

  void start();
  // Sending: frames are appended to control_ or pending_; one writer task writes them in
  // slices, control frames first.
  void enqueue(const Header& h, const std::uint8_t* payload = nullptr, std::size_t n = 0);
  // A frame the reader sends in answer to the peer (ping answer, refusal, credit of dropped
  // bytes): counted, so that a peer that floods us cannot grow the queue without bound.
  void enqueueReply(const Header& h);
  // Data of a stream; joins the stream's data frame at the end of the queue when there is one.
  void enqueueData(std::uint32_t id, const std::uint8_t* payload, std::size_t n);
  bool hasSendSpace() const;
  void waitSendSpace(const std::shared_ptr<Stream>& s);
  void removeStream(std::uint32_t id);
  void shutdown(ErrorCode why, bool goAway, GoAwayCode code = GoAwayCode::Normal);
  void closeConn();

  asio::awaitable<void> recvLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> writeWatch();
  asio::awaitable<void> keepAlive();
  asio::awaitable<void> measureRTT();
  asio::awaitable<void> openWatch(std::shared_ptr<Stream> s);
  asio::awaitable<void> closeWatch(std::shared_ptr<Stream> s);

  asio::awaitable<ErrorCode> fill(std::size_t need);
  asio::awaitable<ErrorCode> readPayload(std::uint8_t* dst, std::size_t n);
  asio::awaitable<ErrorCode> discard(std::size_t n);
  asio::awaitable<ErrorCode> handleStreamFrame(const Header& h);
  void handlePing(const Header& h);
  void handleGoAway(const Header& h);
  bool isRemoteID(std::uint32_t id) const;
  ByteBuffer takeChunk(std::size_t n);
  void recycleChunk(ByteBuffer&& b);

  asio::any_io_executor ex_;
  StreamPtr conn_;
  const Config cfg_;
  const bool client_;
  std::uint64_t nextID_;

  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;  // owned by their users
  std::deque<std::shared_ptr<Stream>> acceptQ_;
  asio::steady_timer acceptWake_;

  ByteBuffer control_;  // pings and window updates: written before pending_
  ByteBuffer pending_;  // every other frame, in order
  std::size_t pendingOff_ = 0;  // bytes of pending_ already taken by the writer
  ByteBuffer inflight_;
  bool writerWaiting_ = false;
  std::size_t lastData_ = SIZE_MAX;  // offset in pending_ of the last frame if it is data
  asio::steady_timer writerWake_;
  std::vector<std::shared_ptr<Stream>> spaceWaiters_;
  bool writing_ = false;
  Clock::time_point writeDeadline_{};
  asio::steady_timer writeWatch_;
  std::size_t queuedReplies_ = 0;  // reader's answers queued since the writer last took some
  bool readerWaiting_ = false;
  asio::steady_timer readerWake_;  // the reader waits here while too many answers are queued

  ByteBuffer rbuf_;
  std::vector<ByteBuffer> freeChunks_;  // receive buffers of drained chunks, for reuse
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::uint32_t nextPing_ = 0;
  std::chrono::nanoseconds rtt_{0};  // of the last answered ping; steers window growth
  std::map<std::uint32_t, std::shared_ptr<PingWait>> pings_;
  asio::steady_timer keepAliveTimer_;

  bool closing_ = false;
  bool connClosed_ = false;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  asio::steady_timer goAwayWake_;
  ErrorCode err_;
  asio::steady_timer doneWake_;
};

}  // namespace kav::yamux
