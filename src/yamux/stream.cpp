#include "yamux/stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "yamux/session.hpp"

namespace kav::yamux {
namespace {

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
// Larger writes go out as several data frames, so that streams share the connection fairly.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)),
      id_(id),
      recvWindow_(kInitialStreamWindow),
      target_(kInitialStreamWindow),
      sendWindow_(kInitialStreamWindow),
      epochStart_(Clock::now()),
      readWake_(session_->Executor()),
      writeWake_(session_->Executor()),
      openTimer_(session_->Executor()),
      closeTimer_(session_->Executor()) {}

Stream::~Stream() {
  if (removed_ || session_->closing_) return;
  // Dropped while the peer may still send or wait for our side: abandon it.
  if (!reset_ && !(closedLocal_ && sentFin_)) {
    session_->enqueue({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = id_});
  }
  session_->streams_.erase(id_);
}

asio::any_io_executor Stream::Executor() { return session_->Executor(); }
std::string Stream::LocalAddr() const { return session_->Conn()->LocalAddr(); }
std::string Stream::RemoteAddr() const { return session_->Conn()->RemoteAddr(); }

void Stream::wakeAll() {
  readWake_.cancel();
  writeWake_.cancel();
}

void Stream::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  readWake_.cancel();
}

void Stream::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  writeWake_.cancel();
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> Stream::ReadSome(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  for (;;) {
    if (closedLocal_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    if (reset_) co_return std::tuple{ErrorCode(Errc::stream_reset), 0};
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
          session_->recycleChunk(std::move(c.data));
          chunks_.pop_front();
        }
      }
      buffered_ -= n;
      maybeUpdateWindow();
      co_return std::tuple{ErrorCode{}, n};
    }
    if (recvFin_) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    if (session_->closing_) co_return std::tuple{ErrorCode(Errc::session_shutdown), 0};
    if (Clock::now() >= readDeadline_) co_return std::tuple{ErrorCode(Errc::timeout), 0};
    readWake_.expires_at(readDeadline_);
    co_await readWake_.async_wait(kWait);
  }
}

void Stream::maybeUpdateWindow() {
  if (recvFin_ || reset_ || closedLocal_ || removed_ || session_->closing_) return;
  const std::uint64_t committed = std::uint64_t{recvWindow_} + buffered_ + incoming_;
  if (committed >= target_ || target_ - committed < target_ / 2) return;  // batch small updates
  // The reader used half the window within a few round trips: the window, not the reader,
  // limits the transfer, so let it grow (up to the maximum).
  const auto now = Clock::now();
  const auto rtt = session_->rtt_;
  const auto max = session_->cfg_.MaxStreamWindowSize;
  if (rtt.count() > 0 && target_ < max && now - epochStart_ < 4 * rtt) {
    target_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{target_} * 2, max));
  }
  epochStart_ = now;
  auto delta = static_cast<std::uint32_t>(target_ - committed);
  recvWindow_ += delta;
  session_->enqueue({.type = FrameType::WindowUpdate, .streamID = id_, .length = delta});
}

ErrorCode Stream::writeBlocked() const {
  if (closedLocal_) return asio::error::operation_aborted;
  if (reset_) return Errc::stream_reset;
  if (sentFin_) return Errc::stream_closed;
  if (session_->closing_) return Errc::session_shutdown;
  return {};
}

asio::awaitable<ErrorCode> Stream::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  if (auto ec = writeBlocked()) co_return ec;
  while (left > 0) {
    for (;;) {
      if (auto ec = writeBlocked()) co_return ec;
      const bool space = session_->hasSendSpace();
      if (sendWindow_ > 0 && space) break;
      if (Clock::now() >= writeDeadline_) co_return ErrorCode(Errc::timeout);
      if (!space) session_->waitSendSpace(self);
      writeWake_.expires_at(writeDeadline_);
      co_await writeWake_.async_wait(kWait);
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, sendWindow_, kMaxDataFrame}));
    session_->enqueueData(id_, p, n);
    sendWindow_ -= n;
    p += n;
    left -= n;
  }
  co_return ErrorCode{};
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
  session_->enqueue({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = id_});
  writeWake_.cancel();
  if (recvFin_) session_->removeStream(id_);
  return {};
}

void Stream::Close() {
  if (closedLocal_) return;
  closedLocal_ = true;
  const auto dropped = static_cast<std::uint32_t>(buffered_);
  chunks_.clear();
  buffered_ = 0;
  wakeAll();
  if (reset_ || removed_ || session_->closing_) return;
  if (dropped > 0 && !recvFin_) {
    // The dropped bytes held part of the peer's window: give it back, as for the bytes that
    // arrive from now on, so a peer still writing does not stall until the close limit.
    recvWindow_ += dropped;
    session_->enqueue({.type = FrameType::WindowUpdate, .streamID = id_, .length = dropped});
  }
  if (!sentFin_) {
    sentFin_ = true;
    session_->enqueue({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = id_});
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
  wakeAll();
  if (removed_ || session_->closing_) return;
  session_->enqueue({.type = FrameType::WindowUpdate, .flags = kFlagRST, .streamID = id_});
  session_->removeStream(id_);
}

}  // namespace kav::yamux
