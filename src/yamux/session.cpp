#include "yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::yamux {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kForever = Clock::time_point::max();
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufSize = 64 * 1024;
// Writers of data wait while this much is queued and not yet handed to the connection.
constexpr std::size_t kSendHighWater = 256 * 1024;
// Consecutive writes of one stream become one data frame up to this size.
constexpr std::size_t kMaxJoinedFrame = 64 * 1024;
// One connection write carries the queued control frames and whole queued frames up to about
// this size: the write time limit then measures progress (a slow link that still moves bytes
// passes), and pings and window updates wait behind at most one such write.
constexpr std::size_t kWriteSlice = 64 * 1024;

// Pings and window updates (also opening SYN and ACK) go out before queued data: they carry
// no payload and nothing orders them after data. FIN, RST and GoAway keep their place after
// the data written before them.
bool IsControl(const Header& h) {
  if (h.type == FrameType::Ping) return true;
  return h.type == FrameType::WindowUpdate && (h.flags & (kFlagFIN | kFlagRST)) == 0;
}

std::size_t FrameSize(const std::uint8_t* at) {
  Header h;
  DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(at, kHeaderSize), h);
  return kHeaderSize + (h.type == FrameType::Data ? h.length : 0);
}
// Answers the reader may queue (12 bytes each) before it stops reading until the writer has
// taken them: a peer that floods pings or refused streams while not reading our answers
// meets TCP back-pressure instead of growing our queue.
constexpr std::size_t kMaxQueuedReplies = 1024;

}  // namespace

struct Session::PingWait {
  explicit PingWait(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
};

Result<> VerifyConfig(const Config& cfg) {
  if (cfg.AcceptBacklog <= 0) return Errorf("backlog must be positive");
  if (cfg.EnableKeepAlive && cfg.KeepAliveInterval <= std::chrono::milliseconds::zero()) {
    return Errorf("keep-alive interval must be positive");
  }
  if (cfg.ConnectionWriteTimeout <= std::chrono::milliseconds::zero()) {
    return Errorf("connection write timeout must be positive");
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
      cfg_(cfg),
      client_(client),
      nextID_(client ? 1 : 2),
      acceptWake_(ex_, kForever),
      writerWake_(ex_, kForever),
      writeWatch_(ex_, kForever),
      readerWake_(ex_, kForever),
      rbuf_(kReadBufSize),
      keepAliveTimer_(ex_),
      goAwayWake_(ex_, kForever),
      doneWake_(ex_, kForever) {}

Session::~Session() = default;

void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->recvLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeWatch(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->measureRTT(); }, asio::detached);
  if (cfg_.EnableKeepAlive) {
    asio::co_spawn(ex_, [self]() { return self->keepAlive(); }, asio::detached);
  }
}

asio::awaitable<void> Session::measureRTT() {
  // A peer slow to answer is the keep-alive's business, not this one's.
  co_await Ping();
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
  enqueue({.type = FrameType::WindowUpdate, .flags = kFlagSYN, .streamID = id, .length = 0});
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
        enqueue({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = s->id_});
      }
      co_return std::tuple{ErrorCode{}, std::move(s)};
    }
    co_await acceptWake_.async_wait(kWait);
  }
}

asio::awaitable<std::tuple<ErrorCode, std::chrono::nanoseconds>> Session::Ping() {
  auto self = shared_from_this();
  if (closing_) co_return std::tuple{ErrorCode(Errc::session_shutdown), std::chrono::nanoseconds{}};
  auto id = nextPing_++;
  auto wait = std::make_shared<PingWait>(ex_);
  pings_[id] = wait;
  auto start = Clock::now();
  enqueue({.type = FrameType::Ping, .flags = kFlagSYN, .streamID = 0, .length = id});
  wait->timer.expires_after(cfg_.ConnectionWriteTimeout);
  co_await wait->timer.async_wait(kWait);
  pings_.erase(id);
  if (wait->answered) {
    rtt_ = Clock::now() - start;
    co_return std::tuple{ErrorCode{}, rtt_};
  }
  if (closing_) co_return std::tuple{ErrorCode(Errc::session_shutdown), std::chrono::nanoseconds{}};
  co_return std::tuple{ErrorCode(Errc::timeout), std::chrono::nanoseconds{}};
}

asio::awaitable<bool> Session::WaitRemoteGoAway() {
  auto self = shared_from_this();
  while (!remoteGoAway_ && !closing_) co_await goAwayWake_.async_wait(kWait);
  co_return remoteGoAway_ && !closing_;
}

void Session::GoAway() {
  if (closing_ || localGoAway_) return;
  localGoAway_ = true;
  enqueue({.type = FrameType::GoAway, .length = static_cast<std::uint32_t>(GoAwayCode::Normal)});
}

void Session::Close() { shutdown(Errc::session_shutdown, true, GoAwayCode::Normal); }

asio::awaitable<ErrorCode> Session::Wait() {
  auto self = shared_from_this();
  while (!connClosed_) co_await doneWake_.async_wait(kWait);
  co_return err_;
}

// ---- sending ----

void Session::enqueue(const Header& h, const std::uint8_t* payload, std::size_t n) {
  if (connClosed_) return;
  const bool control = n == 0 && IsControl(h);
  auto& q = control ? control_ : pending_;
  auto old = q.size();
  q.resize(old + kHeaderSize + n);
  EncodeHeader(h, std::span<std::uint8_t, kHeaderSize>(q.data() + old, kHeaderSize));
  if (n > 0) std::memcpy(q.data() + old + kHeaderSize, payload, n);
  if (!control) lastData_ = SIZE_MAX;
  if (writerWaiting_) writerWake_.cancel();
}

void Session::enqueueReply(const Header& h) {
  if (connClosed_) return;
  enqueue(h);
  ++queuedReplies_;
}

void Session::enqueueData(std::uint32_t id, const std::uint8_t* payload, std::size_t n) {
  if (connClosed_) return;
  if (lastData_ != SIZE_MAX) {
    Header last;
    DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(pending_.data() + lastData_, kHeaderSize), last);
    if (last.streamID == id && last.flags == 0 && std::size_t{last.length} + n <= kMaxJoinedFrame) {
      last.length += static_cast<std::uint32_t>(n);
      EncodeHeader(last, std::span<std::uint8_t, kHeaderSize>(pending_.data() + lastData_, kHeaderSize));
      auto old = pending_.size();
      pending_.resize(old + n);
      std::memcpy(pending_.data() + old, payload, n);
      return;
    }
  }
  auto at = pending_.size();
  enqueue({.type = FrameType::Data, .streamID = id, .length = static_cast<std::uint32_t>(n)}, payload, n);
  lastData_ = at;
}

bool Session::hasSendSpace() const { return pending_.size() - pendingOff_ < kSendHighWater; }

void Session::waitSendSpace(const std::shared_ptr<Stream>& s) {
  if (s->waitingSpace_) return;
  s->waitingSpace_ = true;
  spaceWaiters_.push_back(s);
}

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    if (control_.empty() && pendingOff_ == pending_.size()) {
      if (closing_) break;
      writerWaiting_ = true;
      co_await writerWake_.async_wait(kWait);
      writerWaiting_ = false;
      continue;
    }
    // Control frames first, then whole queued frames up to the slice (at least one).
    inflight_.clear();
    std::swap(inflight_, control_);
    std::size_t end = pendingOff_;
    while (end < pending_.size()) {
      const auto size = FrameSize(pending_.data() + end);
      if (end > pendingOff_ && end - pendingOff_ + size > kWriteSlice) break;
      end += size;
    }
    inflight_.insert(inflight_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOff_),
                     pending_.begin() + static_cast<std::ptrdiff_t>(end));
    if (lastData_ != SIZE_MAX && lastData_ < end) lastData_ = SIZE_MAX;  // taken: no joining
    pendingOff_ = end;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    } else if (pendingOff_ > pending_.size() / 2) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOff_));
      if (lastData_ != SIZE_MAX) lastData_ -= pendingOff_;
      pendingOff_ = 0;
    }
    // The reader may queue answers again; the slice bounds what stays queued per write.
    queuedReplies_ = 0;
    if (readerWaiting_) readerWake_.cancel();
    // Let waiting writers fill the queue while this write goes out.
    if (hasSendSpace()) {
      auto waiters = std::move(spaceWaiters_);
      spaceWaiters_.clear();
      for (auto& s : waiters) {
        s->waitingSpace_ = false;
        s->writeWake_.cancel();
      }
    }
    writing_ = true;
    writeDeadline_ = Clock::now() + cfg_.ConnectionWriteTimeout;
    if (writeWatch_.expiry() == kForever) writeWatch_.cancel();
    auto ec = co_await conn_->Write(asio::buffer(inflight_));
    writing_ = false;
    inflight_.clear();
    if (ec) {
      shutdown(ec, false);
      break;
    }
  }
  closeConn();
}

asio::awaitable<void> Session::writeWatch() {
  auto self = shared_from_this();
  for (;;) {
    if (connClosed_) co_return;
    if (writing_ && Clock::now() >= writeDeadline_) {
      shutdown(Errc::connection_write_timeout, false);
      closeConn();
      co_return;
    }
    writeWatch_.expires_at(writing_ ? writeDeadline_ : kForever);
    co_await writeWatch_.async_wait(kWait);
  }
}

asio::awaitable<void> Session::keepAlive() {
  auto self = shared_from_this();
  for (;;) {
    keepAliveTimer_.expires_after(cfg_.KeepAliveInterval);
    co_await keepAliveTimer_.async_wait(kWait);
    if (closing_) co_return;
    auto [ec, rtt] = co_await Ping();
    if (closing_) co_return;
    if (ec) {
      shutdown(Errc::keepalive_timeout, false);
      closeConn();
      co_return;
    }
  }
}

void Session::shutdown(ErrorCode why, bool goAway, GoAwayCode code) {
  if (closing_) return;
  closing_ = true;
  err_ = why;
  if (goAway) enqueue({.type = FrameType::GoAway, .length = static_cast<std::uint32_t>(code)});
  std::vector<std::shared_ptr<Stream>> all;
  all.reserve(streams_.size() + acceptQ_.size());
  for (auto& [id, w] : streams_) {
    if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : acceptQ_) all.push_back(s);
  streams_.clear();
  acceptQ_.clear();
  spaceWaiters_.clear();
  for (auto& s : all) {
    s->removed_ = true;
    s->waitingSpace_ = false;
    s->openTimer_.cancel();
    s->closeTimer_.cancel();
    s->wakeAll();
  }
  for (auto& [id, p] : pings_) p->timer.cancel();
  acceptWake_.cancel();
  keepAliveTimer_.cancel();
  goAwayWake_.cancel();
  readerWake_.cancel();
  doneWake_.cancel();
  if (writerWaiting_) writerWake_.cancel();
}

void Session::closeConn() {
  if (connClosed_) return;
  connClosed_ = true;
  conn_->Close();
  control_.clear();
  pending_.clear();
  pendingOff_ = 0;
  lastData_ = SIZE_MAX;
  queuedReplies_ = 0;
  writeWatch_.cancel();
  readerWake_.cancel();
  doneWake_.cancel();
}

void Session::removeStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second.lock();
  streams_.erase(it);
  if (!s) return;
  s->removed_ = true;
  s->openTimer_.cancel();
  s->closeTimer_.cancel();
}

asio::awaitable<void> Session::openWatch(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  s->openTimer_.expires_after(cfg_.StreamOpenTimeout);
  auto [ec] = co_await s->openTimer_.async_wait(kWait);
  if (ec || s->acked_ || s->removed_ || closing_) co_return;
  // The peer is not taking new streams: give up on the session.
  shutdown(Errc::stream_open_timeout, true, GoAwayCode::Normal);
}

asio::awaitable<void> Session::closeWatch(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  s->closeTimer_.expires_after(cfg_.StreamCloseTimeout);
  auto [ec] = co_await s->closeTimer_.async_wait(kWait);
  if (ec || s->removed_ || closing_) co_return;
  s->Reset();
}

// ---- receiving ----

asio::awaitable<ErrorCode> Session::fill(std::size_t need) {
  if (rend_ - rpos_ >= need) co_return ErrorCode{};
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < need) {
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (ec) co_return ec;
    rend_ += n;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Session::readPayload(std::uint8_t* dst, std::size_t n) {
  auto have = std::min(n, rend_ - rpos_);
  std::memcpy(dst, rbuf_.data() + rpos_, have);
  rpos_ += have;
  std::size_t done = have;
  while (done < n) {
    auto [ec, got] = co_await conn_->ReadSome(asio::buffer(dst + done, n - done));
    if (ec) co_return ec;
    done += got;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Session::discard(std::size_t n) {
  while (n > 0) {
    if (rend_ == rpos_) {
      if (auto ec = co_await fill(1)) co_return ec;
    }
    auto k = std::min(n, rend_ - rpos_);
    rpos_ += k;
    n -= k;
  }
  co_return ErrorCode{};
}

ByteBuffer Session::takeChunk(std::size_t n) {
  ByteBuffer b;
  if (!freeChunks_.empty()) {
    b = std::move(freeChunks_.back());
    freeChunks_.pop_back();
  }
  b.resize(n);
  return b;
}

void Session::recycleChunk(ByteBuffer&& b) {
  // Keep a few ordinary-sized buffers; large ones go back to the allocator.
  if (freeChunks_.size() < 32 && b.capacity() <= 256 * 1024) freeChunks_.push_back(std::move(b));
}

bool Session::isRemoteID(std::uint32_t id) const {
  // Clients open odd IDs, servers even ones.
  return client_ ? (id % 2 == 0) : (id % 2 == 1);
}

asio::awaitable<void> Session::recvLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto ec = co_await fill(kHeaderSize);
    if (ec) {
      shutdown(ec, false);
      closeConn();
      co_return;
    }
    if (closing_) co_return;
    Header h;
    auto bad = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize), h);
    rpos_ += kHeaderSize;
    if (bad) {
      shutdown(bad, true, GoAwayCode::ProtocolError);
      co_return;
    }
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
    if (ec) {
      if (IsProtocolViolation(ec)) {
        shutdown(ec, true, GoAwayCode::ProtocolError);
      } else {
        shutdown(ec, false);
        closeConn();
      }
      co_return;
    }
    if (closing_) co_return;
    while (queuedReplies_ >= kMaxQueuedReplies && !closing_ && !connClosed_) {
      readerWaiting_ = true;
      co_await readerWake_.async_wait(kWait);
      readerWaiting_ = false;
    }
    if (closing_) co_return;
  }
}

asio::awaitable<ErrorCode> Session::handleStreamFrame(const Header& h) {
  const bool data = h.type == FrameType::Data;
  const std::uint32_t payload = data ? h.length : 0;
  std::shared_ptr<Stream> s;
  if (h.flags & kFlagSYN) {
    if (!isRemoteID(h.streamID)) co_return Errc::invalid_stream_id;
    if (streams_.contains(h.streamID)) co_return Errc::duplicate_stream;
    if (!cfg_.AcceptStreams || localGoAway_ ||
        acceptQ_.size() >= static_cast<std::size_t>(cfg_.AcceptBacklog)) {
      // Refused: we take no streams, none after our GoAway, or nobody is accepting.
      enqueueReply({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = h.streamID});
      co_return co_await discard(payload);
    }
    s = std::make_shared<Stream>(shared_from_this(), h.streamID);
    s->acked_ = true;
    streams_.emplace(h.streamID, s);
    acceptQ_.push_back(s);
    acceptWake_.cancel();
  } else {
    auto it = streams_.find(h.streamID);
    if (it != streams_.end()) s = it->second.lock();
    // Frames for streams already gone (reset, closed, refused) are dropped.
    if (!s) co_return co_await discard(payload);
  }

  if ((h.flags & kFlagACK) && !s->acked_) {
    s->acked_ = true;
    s->openTimer_.cancel();
  }
  if (h.type == FrameType::WindowUpdate && h.length > 0) {
    s->sendWindow_ += h.length;
    if (s->sendWindow_ > std::numeric_limits<std::uint32_t>::max()) {
      co_return Errc::send_window_overflow;
    }
    s->writeWake_.cancel();
  }
  if (payload > 0) {
    if (s->recvFin_) co_return Errc::data_after_fin;
    if (payload > s->recvWindow_) co_return Errc::recv_window_exceeded;
    s->recvWindow_ -= payload;
    if (s->closedLocal_ || s->reset_) {
      // Nobody reads any more: drop the bytes but keep the peer's window open until it closes.
      if (auto ec = co_await discard(payload)) co_return ec;
      if (!s->reset_ && !s->removed_ && !closing_) {
        s->recvWindow_ += payload;
        enqueueReply({.type = FrameType::WindowUpdate, .streamID = s->id_, .length = payload});
      }
    } else {
      Stream::Chunk c;
      c.data = takeChunk(payload);
      s->incoming_ = payload;
      auto ec = co_await readPayload(c.data.data(), payload);
      s->incoming_ = 0;
      if (ec) co_return ec;
      if (closing_) co_return ErrorCode{};
      if (s->reset_ || s->closedLocal_) {
        // Closed or reset while the bytes arrived: they are dropped as above, and the
        // frame's FIN or RST below still counts.
        recycleChunk(std::move(c.data));
        if (!s->reset_ && !s->removed_) {
          s->recvWindow_ += payload;
          enqueueReply({.type = FrameType::WindowUpdate, .streamID = s->id_, .length = payload});
        }
      } else {
        s->chunks_.push_back(std::move(c));
        s->buffered_ += payload;
        s->readWake_.cancel();
      }
    }
  }
  if ((h.flags & kFlagFIN) && !s->recvFin_) {
    s->recvFin_ = true;
    s->readWake_.cancel();
    if (s->sentFin_) removeStream(s->id_);
  }
  if (h.flags & kFlagRST) {
    if (!s->reset_) {
      s->reset_ = true;
      s->chunks_.clear();
      s->buffered_ = 0;
      s->wakeAll();
    }
    removeStream(s->id_);
  }
  co_return ErrorCode{};
}

void Session::handlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    enqueueReply({.type = FrameType::Ping, .flags = kFlagACK, .streamID = 0, .length = h.length});
  } else if (h.flags & kFlagACK) {
    auto it = pings_.find(h.length);
    if (it != pings_.end()) {
      it->second->answered = true;
      it->second->timer.cancel();
    }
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
