#include "yamux/session.hpp"

#include <mutex>

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::yamux {
namespace {

constexpr auto kForever = std::chrono::steady_clock::time_point::max();
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Result<> VerifyConfig(const Config& cfg) {
  if (cfg.AcceptBacklog <= 0) return Errorf("backlog must be positive");
  if (cfg.EnableKeepAlive && cfg.KeepAliveInterval <= std::chrono::milliseconds::zero()) {
    return Errorf("keep-alive interval must be positive");
  }
  if (cfg.ConnectionWriteTimeout <= std::chrono::milliseconds::zero()) {
    return Errorf("connection write timeout must be positive");
  }
  if (cfg.LingerTimeout < std::chrono::milliseconds::zero()) {
    return Errorf("linger timeout must not be negative");
  }
  if (cfg.MaxStreamWindowSize < kInitialStreamWindow) {
    return Errorf("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  }
  return {};
}

std::shared_ptr<Session> Session::Client(StreamPtr conn, Config cfg) {
  auto s = std::make_shared<Session>(std::move(conn), cfg, true);
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Server(StreamPtr conn, Config cfg) {
  auto s = std::make_shared<Session>(std::move(conn), cfg, false);
  s->start();
  return s;
}

Session::Session(StreamPtr conn, Config cfg, bool client)
    : ex_(conn->Executor()),
      conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      client_(client),
      nextID_(client ? 1 : 2),
      sender_(ex_, conn_),
      reader_(conn_),
      watchdog_(ex_, cfg_, sender_),
      acceptWake_(ex_, kForever),
      goAwayWake_(ex_, kForever),
      lingerWake_(ex_, kForever),
      doneWake_(ex_, kForever) {
  sender_.SetListener(&watchdog_);
}

Session::~Session() = default;

void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->recvLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->watchWrites(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->measureRTT(); }, asio::detached);
  if (cfg_.EnableKeepAlive) {
    asio::co_spawn(ex_, [self]() { return self->keepAlive(); }, asio::detached);
  }
}

asio::awaitable<void> Session::measureRTT() {
  auto self = shared_from_this();
  // A peer slow to answer is the keep-alive's business, not this one's.
  co_await watchdog_.Ping();
}

// ---- public operations ----

std::tuple<ErrorCode, std::shared_ptr<Stream>> Session::OpenStream() {
  if (closing_) return {Errc::session_shutdown, nullptr};
  if (remoteGoAway_) return {Errc::remote_go_away, nullptr};
  if (nextID_ > std::numeric_limits<std::uint32_t>::max()) return {Errc::streams_exhausted, nullptr};
  auto id = static_cast<std::uint32_t>(nextID_);
  nextID_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  streams_.emplace(id, s);
  sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagSYN, .streamID = id, .length = 0});
  if (cfg_.StreamOpenTimeout > std::chrono::milliseconds::zero()) {
    asio::co_spawn(ex_, openWatch(s), asio::detached);
  }
  return {ErrorCode{}, std::move(s)};
}

asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<Stream>>> Session::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (closing_) co_return std::tuple{ErrorCode(Errc::session_shutdown), nullptr};
    if (!acceptQ_.empty()) {
      auto s = std::move(acceptQ_.front());
      acceptQ_.pop_front();
      if (!s->removed_ && !s->reset_) {
        sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = s->id_});
      }
      co_return std::tuple{ErrorCode{}, std::move(s)};
    }
    co_await acceptWake_.async_wait(kWait);
  }
}

asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Session::Ping() {
  auto self = shared_from_this();
  co_return co_await watchdog_.Ping();
}

asio::awaitable<bool> Session::WaitRemoteGoAway() {
  auto self = shared_from_this();
  while (!remoteGoAway_ && !closing_) co_await goAwayWake_.async_wait(kWait);
  co_return remoteGoAway_ && !closing_;
}

void Session::GoAway() {
  if (closing_ || localGoAway_) return;
  localGoAway_ = true;
  sender_.Send({.type = FrameType::GoAway, .length = static_cast<std::uint32_t>(GoAwayCode::Normal)});
}

void Session::Close() { shutdown(Errc::session_shutdown, true, GoAwayCode::Normal); }

asio::awaitable<ErrorCode> Session::Wait() {
  auto self = shared_from_this();
  while (!connClosed_) co_await doneWake_.async_wait(kWait);
  co_return err_;
}

// ---- background tasks and the end ----

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  if (auto ec = co_await sender_.Run()) {
    shutdown(ec, false);
  } else if (linger_ && !connClosed_) {
    co_await linger();
  }
  closeConn();
}

// A clean end: closing the connection while the peer's last frames (data, window updates,
// a stream's FIN) wait unread in our receive queue would answer them with a TCP reset, and
// the peer's side could drop what it had not read yet, our GoAway among it. So our side
// ends first (a FIN after the last frame, where the connection can half-close), and the
// connection is closed once the reader has seen the peer's end, or after the limit: never
// later, whatever the peer does.
asio::awaitable<void> Session::linger() {
  (void)conn_->CloseWrite();  // a connection that cannot (bare TLS) only stops writing
  if (!readingEnded_) co_await watchdog_.Sleep(cfg_.LingerTimeout, lingerWake_);
}

asio::awaitable<void> Session::watchWrites() {
  auto self = shared_from_this();
  if (auto ec = co_await watchdog_.WatchWrites()) {
    shutdown(ec, false);
    closeConn();
  }
}

asio::awaitable<void> Session::keepAlive() {
  auto self = shared_from_this();
  if (auto ec = co_await watchdog_.KeepAlive(reader_.BytesRead())) {
    shutdown(ec, false);
    closeConn();
  }
}

void Session::shutdown(ErrorCode why, bool goAway, GoAwayCode code) {
  if (closing_) return;
  closing_ = true;
  err_ = why;
  if (goAway) sender_.Send({.type = FrameType::GoAway, .length = static_cast<std::uint32_t>(code)});
  // Only a clean end lingers; faults close once the queue is out (or at once).
  linger_ = goAway && code == GoAwayCode::Normal &&
            cfg_.LingerTimeout > std::chrono::milliseconds::zero();
  // What is queued still goes out (within the write limit), then the writer closes.
  sender_.Finish();
  std::vector<std::shared_ptr<Stream>> all;
  all.reserve(streams_.size() + acceptQ_.size());
  for (auto& [id, w] : streams_) {
    if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : acceptQ_) all.push_back(s);
  streams_.clear();
  acceptQ_.clear();
  for (auto& s : all) {
    s->detach();
    s->wakeAll();
  }
  watchdog_.StopPings();
  acceptWake_.cancel();
  goAwayWake_.cancel();
  doneWake_.cancel();
}

void Session::closeConn() {
  if (connClosed_) return;
  connClosed_ = true;
  conn_->Close();
  sender_.Stop();
  watchdog_.Stop();
  lingerWake_.expires_at(asio::steady_timer::time_point::min());
  doneWake_.cancel();
}

void Session::readingEnded() {
  readingEnded_ = true;
  // Expired rather than cancelled: a linger that starts later returns at once too.
  lingerWake_.expires_at(asio::steady_timer::time_point::min());
}

void Session::removeStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second.lock();
  streams_.erase(it);
  if (s) s->detach();
}

asio::awaitable<void> Session::openWatch(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // The peer's ACK, or the stream leaving the session, cancels the wake.
  if (!s->acked_ && !s->removed_) co_await watchdog_.Sleep(cfg_.StreamOpenTimeout, s->openWake_);
  if (s->acked_ || s->removed_ || closing_) co_return;
  // The peer is not taking new streams: give up on the session.
  shutdown(Errc::stream_open_timeout, true, GoAwayCode::Normal);
}

asio::awaitable<void> Session::closeWatch(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // The stream leaving the session (the peer closed its side too, a reset, the end of the
  // session) cancels the wake.
  if (!s->removed_) co_await watchdog_.Sleep(cfg_.StreamCloseTimeout, s->closeWake_);
  if (s->removed_ || closing_) co_return;
  s->Reset();
}

// ---- receiving ----

namespace {

// Receive buffers of drained chunks, kept for reuse by every session of the process (a chunk
// handed over by ReadSomeOwned comes back from whoever held it last, on any thread).
struct ChunkFreeList {
  std::mutex mu;
  std::vector<ByteBuffer> free;
};

ChunkFreeList& FreeChunks() {
  static ChunkFreeList list;
  return list;
}

}  // namespace

ByteBuffer TakeChunk(std::size_t n) {
  // A kept buffer is reused only for a payload of about its size: a small frame left unread
  // (a control message behind thousands of others) must not hold a large buffer for a few
  // bytes, or a backlog of small frames costs as much memory as a backlog of large ones.
  ByteBuffer b;
  {
    auto& list = FreeChunks();
    std::lock_guard lock(list.mu);
    for (auto it = list.free.rbegin(); it != list.free.rend(); ++it) {
      if (ChunkFits(it->capacity(), n)) {
        b = std::move(*it);
        list.free.erase(std::next(it).base());
        break;
      }
    }
  }
  b.resize(n);
  return b;
}

void RecycleChunk(ByteBuffer&& b) {
  // Keep a few ordinary-sized buffers; large ones go back to the allocator.
  if (b.capacity() == 0 || b.capacity() > kMaxKeptChunk) return;
  auto& list = FreeChunks();
  std::lock_guard lock(list.mu);
  if (list.free.size() < kMaxKeptChunks) list.free.push_back(std::move(b));
}

bool Session::isRemoteID(std::uint32_t id) const {
  // Clients open odd IDs, servers even ones.
  return client_ ? (id % 2 == 0) : (id % 2 == 1);
}

asio::awaitable<void> Session::recvLoop() {
  auto self = shared_from_this();
  while (!closing_) {
    Header h;
    auto ec = co_await reader_.ReadHeader(h);
    if (closing_) {
      // Read while the session ended: not dispatched (a frame read now opens no stream and
      // gets no answer).
      if (ec && !IsProtocolViolation(ec)) {
        readingEnded();
        co_return;
      }
      break;
    }
    if (!ec) {
      switch (h.type) {
        case FrameType::Data:
        case FrameType::WindowUpdate:
          ec = co_await handleStreamFrame(h);
          break;
        case FrameType::Ping:
          handlePing(h);
          break;
        case FrameType::GoAway:
          handleGoAway(h);
          break;
      }
    }
    if (ec && closing_ && !IsProtocolViolation(ec)) {
      // The connection ended while a frame that began before the end was read.
      readingEnded();
      co_return;
    }
    if (ec && !closing_) {
      if (IsProtocolViolation(ec)) {
        shutdown(ec, true, GoAwayCode::ProtocolError);
      } else {
        shutdown(ec, false);
        closeConn();
      }
      co_return;
    }
    if (closing_) break;
    // Too many answers queued: read on once the writer took them.
    if (sender_.RepliesFull()) co_await sender_.WaitRepliesTaken();
    if (connClosed_) co_return;
  }
  // The session is over. What the peer still sends is read and dropped, undecoded, until its
  // end of stream (or the connection fails or is closed): the writer lingers on that before
  // closing the connection.
  co_await reader_.Drain();
  readingEnded();
}

asio::awaitable<ErrorCode> Session::handleStreamFrame(const Header& h) {
  const std::uint32_t payload = h.type == FrameType::Data ? h.length : 0;
  std::shared_ptr<Stream> s;
  if (h.flags & kFlagSYN) {
    if (!isRemoteID(h.streamID)) co_return Errc::invalid_stream_id;
    if (streams_.contains(h.streamID)) co_return Errc::duplicate_stream;
    if (!cfg_.AcceptStreams || localGoAway_ ||
        acceptQ_.size() >= static_cast<std::size_t>(cfg_.AcceptBacklog)) {
      // Refused: we take no streams, none after our GoAway, or nobody is accepting.
      sender_.Reply({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = h.streamID});
      co_return co_await reader_.Discard(payload);
    }
    s = std::make_shared<Stream>(shared_from_this(), h.streamID);
    s->acked();
    streams_.emplace(h.streamID, s);
    acceptQ_.push_back(s);
    acceptWake_.cancel();
  } else {
    auto it = streams_.find(h.streamID);
    if (it != streams_.end()) s = it->second.lock();
    // Frames for streams already gone (reset, closed, refused) are dropped.
    if (!s) co_return co_await reader_.Discard(payload);
  }

  if (h.flags & kFlagACK) s->acked();
  if (h.type == FrameType::WindowUpdate && h.length > 0) {
    if (auto ec = s->windowUpdate(h.length)) co_return ec;
  }
  if (payload > 0) {
    if (auto ec = co_await receiveData(*s, payload)) co_return ec;
    if (closing_) co_return ErrorCode{};
  }
  if (h.flags & kFlagFIN) s->finReceived();
  if (h.flags & kFlagRST) s->resetReceived();
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Session::receiveData(Stream& s, std::uint32_t n) {
  if (auto ec = s.admit(n)) co_return ec;
  if (s.dropping()) {
    // Nobody reads any more: drop the bytes but keep the peer's window open until it closes.
    if (auto ec = co_await reader_.Discard(n)) co_return ec;
    if (!closing_) s.giveBack(n);
    co_return ErrorCode{};
  }
  std::uint32_t landed = 0;
  if (auto zone = s.landingZone(); !zone.empty()) {
    // A reader waits: the payload (as much as fits) goes straight into its buffer.
    landed = static_cast<std::uint32_t>(std::min<std::size_t>(n, zone.size()));
    s.receiving(n);
    s.landing(true);
    auto ec = co_await reader_.ReadPayload(zone.data(), landed);
    s.receiving(0);
    if (ec || s.dropping()) {
      s.landing(false);
      if (ec) co_return ec;
      // Closed or reset meanwhile: the rest is dropped too, and all of it credited back.
      if (auto dec = co_await reader_.Discard(n - landed)) co_return dec;
      if (!closing_) s.giveBack(n);
      co_return ErrorCode{};
    }
    s.landing(false, landed);
    if (landed == n || closing_) co_return ErrorCode{};
  }
  const std::uint32_t rest = n - landed;
  auto chunk = TakeChunk(rest);
  s.receiving(rest);
  auto ec = co_await reader_.ReadPayload(chunk.data(), rest);
  s.receiving(0);
  if (ec) co_return ec;
  if (closing_) co_return ErrorCode{};
  if (s.dropping()) {
    // Closed or reset while the bytes arrived: they are dropped as above, and the frame's
    // FIN or RST still counts.
    RecycleChunk(std::move(chunk));
    s.giveBack(rest);
  } else {
    s.deliver(std::move(chunk));
  }
  co_return ErrorCode{};
}

void Session::handlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    sender_.Reply({.type = FrameType::Ping, .flags = kFlagACK, .streamID = 0, .length = h.length});
  } else if (h.flags & kFlagACK) {
    watchdog_.Answered(h.length);
  }
}

void Session::handleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::Normal:
      remoteGoAway_ = true;
      goAwayWake_.cancel();
      return;
    case GoAwayCode::ProtocolError:
      shutdown(Errc::remote_protocol_error, false);
      break;
    case GoAwayCode::InternalError:
      shutdown(Errc::remote_internal_error, false);
      break;
    default:
      shutdown(Errc::unexpected_go_away, false);
      break;
  }
  closeConn();
}

}  // namespace kav::yamux
