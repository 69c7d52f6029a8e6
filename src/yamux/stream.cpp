#include "yamux/stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "yamux/session.hpp"

namespace kav::yamux {
namespace {

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
// The wakes never expire on their own: only a cancel ends a wait on them.
constexpr auto kForever = asio::steady_timer::time_point::max();
constexpr auto kNoDeadline = Clock::TimePoint::max();
// Larger writes go out as several data frames, so that streams share the connection fairly.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)),
      id_(id),
      recvWindow_(session_->watchdog_.GetClock().Now()),
      readWake_(session_->Executor(), kForever),
      writeWake_(session_->Executor(), kForever),
      write_(writeWake_),
      openWake_(session_->Executor(), kForever),
      closeWake_(session_->Executor(), kForever) {}

Stream::~Stream() {
  if (write_.unwritten > 0 || write_.waitingSpace) session_->sender_.Forget(write_);
  if (removed_ || session_->closing_) return;
  // Dropped while the peer may still send or wait for our side: abandon it.
  if (!reset_ && !(closedLocal_ && sentFin_)) {
    session_->sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = id_});
  }
  session_->streams_.erase(id_);
}

asio::any_io_executor Stream::Executor() { return session_->Executor(); }
std::string Stream::LocalAddr() const { return session_->Conn()->LocalAddr(); }
std::string Stream::RemoteAddr() const { return session_->Conn()->RemoteAddr(); }
Clock& Stream::GetClock() const { return session_->GetClock(); }

void Stream::wakeAll() {
  readWake_.cancel();
  writeWake_.cancel();
}

void Stream::SetReadDeadline(Clock::TimePoint t) {
  readDeadline_ = t;
  readWake_.cancel();
}

void Stream::SetWriteDeadline(Clock::TimePoint t) {
  writeDeadline_ = t;
  writeWake_.cancel();
}

// ---- what the session's dispatch tells the stream ----

void Stream::acked() {
  if (acked_) return;
  acked_ = true;
  openWake_.cancel();
}

ErrorCode Stream::windowUpdate(std::uint32_t n) {
  if (auto ec = sendWindow_.Grow(n)) return ec;
  writeWake_.cancel();
  return {};
}

ErrorCode Stream::admit(std::uint32_t n) {
  if (recvFin_) return Errc::data_after_fin;
  return recvWindow_.Use(n);
}

void Stream::giveBack(std::uint32_t n) {
  if (reset_ || removed_ || session_->closing_) return;
  session_->sender_.Reply({.type = FrameType::WindowUpdate, .streamID = id_, .length = recvWindow_.GiveBack(n)});
}

void Stream::deliver(ByteBuffer&& data) {
  buffered_ += data.size();
  chunks_.push_back(Chunk{std::move(data), 0});
  readWake_.cancel();
}

void Stream::finReceived() {
  if (recvFin_) return;
  recvFin_ = true;
  readWake_.cancel();
  if (sentFin_) session_->removeStream(id_);
}

void Stream::resetReceived() {
  if (!reset_) {
    reset_ = true;
    chunks_.clear();
    buffered_ = 0;
    landed_ = 0;
    wakeAll();
  }
  session_->removeStream(id_);
}

void Stream::detach() {
  removed_ = true;
  openWake_.cancel();
  closeWake_.cancel();
}

// ---- reading ----

asio::awaitable<std::tuple<ErrorCode, std::size_t>> Stream::ReadSome(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  // The session may be reading into buf: a cancelled ReadSome returns operation_aborted once
  // it is not, rather than throwing from a wait.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto r = co_await readSome(buf);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return r;
}

asio::awaitable<Stream::OwnedRead> Stream::ReadSomeOwned(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  // What ReadSome would copy out first: the front chunk, when no landed bytes precede it.
  // Smaller chunks are copied out as ReadSome does, so that several go on in one write.
  if (!landingBusy_ && landed_ == 0 && !chunks_.empty() && !closedLocal_ && !reset_ && buf.size() > 0 &&
      chunks_.front().data.size() - chunks_.front().off >= kMinOwnedRead) {
    // Back to the kept receive buffers when the last holder lets go.
    struct Held {
      ByteBuffer bytes;
      ~Held() { RecycleChunk(std::move(bytes)); }
    };
    auto held = std::make_shared<Held>(std::move(chunks_.front().data));
    const std::size_t off = chunks_.front().off;
    chunks_.pop_front();
    const std::size_t n = held->bytes.size() - off;
    buffered_ -= n;
    maybeUpdateWindow();
    const asio::const_buffer bytes(held->bytes.data() + off, n);
    co_return OwnedRead{ErrorCode{}, bytes, std::move(held)};
  }
  auto [ec, n] = co_await ReadSome(buf);
  co_return OwnedRead{ec, asio::const_buffer(buf.data(), n), nullptr};
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> Stream::readSome(asio::mutable_buffer buf) {
  for (bool cancelled = false;;) {
    landing_ = {};
    // The session is reading a payload into buf: nothing may return before it is done.
    while (landingBusy_) co_await readWake_.async_wait(kWait);
    if (cancelled && landed_ == 0) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    if (closedLocal_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    if (reset_) co_return std::tuple{ErrorCode(Errc::stream_reset), 0};
    if (landed_ > 0) {
      // Bytes that came straight into buf while we waited; they precede every chunk.
      const auto n = std::exchange(landed_, 0);
      maybeUpdateWindow();
      co_return std::tuple{ErrorCode{}, n};
    }
    if (buffered_ > 0) {
      if (buf.size() == 0) co_return std::tuple{ErrorCode{}, 0};
      auto* out = static_cast<std::uint8_t*>(buf.data());
      std::size_t n = 0;
      while (n < buf.size() && !chunks_.empty()) {
        auto& c = chunks_.front();
        auto k = std::min(buf.size() - n, c.data.size() - c.off);
        std::memcpy(out + n, c.data.data() + c.off, k);
        n += k;
        c.off += k;
        if (c.off == c.data.size()) {
          RecycleChunk(std::move(c.data));
          chunks_.pop_front();
        }
      }
      buffered_ -= n;
      maybeUpdateWindow();
      co_return std::tuple{ErrorCode{}, n};
    }
    if (recvFin_) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    if (session_->closing_) co_return std::tuple{ErrorCode(Errc::session_shutdown), 0};
    // The clock is read only when a deadline is set.
    Clock::Duration wait{};
    if (readDeadline_ != kNoDeadline) {
      const auto now = GetClock().Now();
      if (now >= readDeadline_) co_return std::tuple{ErrorCode(Errc::timeout), 0};
      wait = readDeadline_ - now;
    }
    // Lend buf to the session while we wait: the next payload lands in it without a copy.
    landing_ = buf;
    if (readDeadline_ == kNoDeadline) {
      co_await readWake_.async_wait(kWait);
    } else {
      co_await session_->watchdog_.Sleep(wait, readWake_);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    cancelled = cs.cancelled() != asio::cancellation_type::none;
  }
}

std::span<std::uint8_t> Stream::landingZone() const {
  // Until the reader has resumed and taken what landed, later payloads land behind it, as
  // long as nothing is buffered (which comes first) and there is room.
  if (landingBusy_ || buffered_ > 0 || landed_ >= landing_.size()) return {};
  return {static_cast<std::uint8_t*>(landing_.data()) + landed_, landing_.size() - landed_};
}

void Stream::landing(bool busy, std::size_t n) {
  landingBusy_ = busy;
  landed_ += n;
  readWake_.cancel();
}

void Stream::maybeUpdateWindow() {
  if (recvFin_ || reset_ || closedLocal_ || removed_ || session_->closing_) return;
  auto& w = session_->watchdog_;
  const auto delta = recvWindow_.Update(buffered_ + landed_ + incoming_, w.GetClock().Now(), w.RTT(),
                                        session_->cfg_.MaxStreamWindowSize);
  if (delta > 0) session_->sender_.Send({.type = FrameType::WindowUpdate, .streamID = id_, .length = delta});
}

// ---- writing ----

ErrorCode Stream::writeBlocked() const {
  if (closedLocal_) return asio::error::operation_aborted;
  if (reset_) return Errc::stream_reset;
  if (sentFin_) return Errc::stream_closed;
  if (session_->closing_) return Errc::session_shutdown;
  return {};
}

asio::awaitable<ErrorCode> Stream::awaitWritten() {
  // The sender borrows the caller's bytes: whatever ends the Write, it returns only once
  // none of them is queued or being written. The connection write limit bounds this wait.
  session_->sender_.CancelWaitSpace(write_);
  while (write_.unwritten > 0) co_await writeWake_.async_wait(kWait);
  const bool failed = write_.failed;
  write_.failed = false;
  co_return failed ? ErrorCode(Errc::session_shutdown) : ErrorCode{};
}

asio::awaitable<ErrorCode> Stream::queueData(asio::const_buffer buf, const std::shared_ptr<const void>* owner) {
  auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  auto& sender = session_->sender_;
  while (left > 0) {
    for (;;) {
      if (auto ec = writeBlocked()) co_return ec;
      const bool space = sender.HasSpace();
      if (sendWindow_.Available() > 0 && space) break;
      // The clock is read only when a deadline is set.
      Clock::Duration wait{};
      if (writeDeadline_ != kNoDeadline) {
        const auto now = GetClock().Now();
        if (now >= writeDeadline_) co_return Errc::timeout;
        wait = writeDeadline_ - now;
      }
      if (!space) sender.WaitSpace(write_);
      if (writeDeadline_ == kNoDeadline) {
        co_await writeWake_.async_wait(kWait);
      } else {
        co_await session_->watchdog_.Sleep(wait, writeWake_);
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, sendWindow_.Available(), kMaxDataFrame}));
    if (owner) {
      sender.SendData(id_, {p, n}, *owner);
    } else {
      sender.SendData(id_, {p, n}, write_);
    }
    sendWindow_.Use(n);
    p += n;
    left -= n;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Stream::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  if (auto ec = writeBlocked()) co_return ec;
  // A cancelled Write ends (operation_aborted) once its queued frames are written, not by
  // throwing from a wait while the sender still borrows the caller's bytes.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  ErrorCode result = co_await queueData(buf, nullptr);
  auto written = co_await awaitWritten();
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return result ? result : written;
}

asio::awaitable<ErrorCode> Stream::WriteOwned(asio::const_buffer buf, std::shared_ptr<const void> owner) {
  auto self = shared_from_this();
  if (auto ec = writeBlocked()) co_return ec;
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  ErrorCode result = co_await queueData(buf, &owner);
  session_->sender_.CancelWaitSpace(write_);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return result;
}

ErrorCode Stream::CloseWrite() {
  if (closedLocal_) return asio::error::operation_aborted;
  if (reset_) return Errc::stream_reset;
  if (sentFin_) return {};
  if (removed_ || session_->closing_) {
    sentFin_ = true;
    writeWake_.cancel();
    return Errc::session_shutdown;
  }
  sentFin_ = true;
  session_->sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = id_});
  writeWake_.cancel();
  if (recvFin_) session_->removeStream(id_);
  return {};
}

void Stream::Close() {
  if (closedLocal_) return;
  closedLocal_ = true;
  const auto dropped = static_cast<std::uint32_t>(buffered_ + std::exchange(landed_, 0));
  chunks_.clear();
  buffered_ = 0;
  wakeAll();
  if (reset_ || removed_ || session_->closing_) return;
  if (dropped > 0 && !recvFin_) {
    // The dropped bytes held part of the peer's window: give it back, as for the bytes that
    // arrive from now on, so a peer still writing does not stall until the close limit.
    session_->sender_.Send({.type = FrameType::WindowUpdate, .streamID = id_, .length = recvWindow_.GiveBack(dropped)});
  }
  if (!sentFin_) {
    sentFin_ = true;
    session_->sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = id_});
  }
  if (recvFin_) {
    session_->removeStream(id_);
  } else if (session_->cfg_.StreamCloseTimeout > std::chrono::milliseconds::zero()) {
    asio::co_spawn(session_->Executor(), session_->closeWatch(shared_from_this()), asio::detached);
  }
}

void Stream::Reset() {
  if (reset_) return;
  reset_ = true;
  chunks_.clear();
  buffered_ = 0;
  landed_ = 0;
  wakeAll();
  if (removed_ || session_->closing_) return;
  session_->sender_.Send({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = id_});
  session_->removeStream(id_);
}

}  // namespace kav::yamux
