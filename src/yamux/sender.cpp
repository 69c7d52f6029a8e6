#include "yamux/sender.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::yamux {
namespace {

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
constexpr auto kForever = asio::steady_timer::time_point::max();
// Writers of data wait while this much is queued and not yet taken by the writer.
constexpr std::size_t kSendHighWater = 256 * 1024;
// One connection write carries the queued control frames and whole queued frames up to about
// this size: the write time limit then measures progress (a slow link that still moves bytes
// passes), and pings and window updates wait behind at most one such write.
constexpr std::size_t kWriteSlice = 64 * 1024;
// A data frame of at most this many bytes (a control message, a request line, a keystroke)
// of a stream with no frame in the bulk queue goes in the small-frame lane, written before
// the bulk queue; at most kSmallPerWrite bytes of that lane go in one write, so streams of
// small writes cannot starve bulk ones.
constexpr std::size_t kSmallFrame = 1024;
constexpr std::size_t kSmallPerWrite = 16 * 1024;
// Answers the reader may queue (12 bytes each) before it stops reading until the writer has
// taken them: a peer that floods pings or refused streams while not reading our answers
// meets TCP back-pressure instead of growing our queue.
constexpr std::size_t kMaxQueuedReplies = 1024;
// Room counted for each writer woken to queue more: one frame of the relay's usual size.
constexpr std::size_t kWakePerWriter = kHeaderSize + 16 * 1024;

bool IsControl(const Header& h) {
  // A GoAway goes first as well: the SYN of a stream opened after it (also a control frame)
  // must not reach the peer before it, or the peer would still open streams that we refuse.
  if (h.type == FrameType::Ping || h.type == FrameType::GoAway) return true;
  return h.type == FrameType::WindowUpdate && (h.flags & (kFlagFIN | kFlagRST)) == 0;
}

}  // namespace

Sender::Sender(asio::any_io_executor ex, StreamPtr conn)
    : conn_(std::move(conn)), writerWake_(ex, kForever), readerWake_(ex, kForever) {}

void Sender::Send(const Header& h) {
  if (stopped_) return;
  if (IsControl(h)) {
    auto old = control_.size();
    control_.resize(old + kHeaderSize);
    EncodeHeader(h, std::span<std::uint8_t, kHeaderSize>(control_.data() + old, kHeaderSize));
    wakeWriter();
    return;
  }
  push(Entry{.header = EncodeHeader(h), .id = h.streamID}, true);
}

void Sender::Reply(const Header& h) {
  if (stopped_) return;
  Send(h);
  ++queuedReplies_;
}

void Sender::SendData(std::uint32_t id, std::span<const std::uint8_t> payload, WriteOp& op) {
  if (stopped_) {
    op.failed = true;
    return;
  }
  ++op.unwritten;
  const Header h{.type = FrameType::Data, .streamID = id, .length = static_cast<std::uint32_t>(payload.size())};
  push(Entry{.header = EncodeHeader(h), .id = id, .data = payload.data(), .size = payload.size(), .op = &op},
       payload.size() <= kSmallFrame);
}

void Sender::SendData(std::uint32_t id, std::span<const std::uint8_t> payload, std::shared_ptr<const void> owner) {
  if (stopped_) return;
  const Header h{.type = FrameType::Data, .streamID = id, .length = static_cast<std::uint32_t>(payload.size())};
  push(Entry{.header = EncodeHeader(h), .id = id, .data = payload.data(), .size = payload.size(),
             .owner = std::move(owner)},
       payload.size() <= kSmallFrame);
}

void Sender::push(Entry&& e, bool small) {
  queuedBytes_ += kHeaderSize + e.size;
  if (small && e.id != 0 && !inBulk_.contains(e.id)) {
    small_.push_back(std::move(e));
  } else {
    ++inBulk_[e.id];
    queue_.push_back(std::move(e));
  }
  wakeWriter();
}

void Sender::leaveBulk(std::uint32_t id) {
  auto it = inBulk_.find(id);
  if (--it->second == 0) inBulk_.erase(it);
}

std::size_t Sender::take(std::deque<Entry>& q, std::size_t budget, bool atLeastOne) {
  std::size_t taken = 0;
  while (!q.empty()) {
    const std::size_t size = kHeaderSize + q.front().size;
    if ((taken > 0 || !atLeastOne) && taken + size > budget) break;
    taken += size;
    if (&q == &queue_) leaveBulk(q.front().id);
    inflight_.push_back(std::move(q.front()));
    q.pop_front();
  }
  return taken;
}

void Sender::wakeSpaceWaiters(std::size_t room) {
  // First come, first served, as many as could each queue a usual frame in the room: with a
  // hundred streams waiting, waking them all would resume a hundred coroutines per write for
  // a few frames' worth of room.
  std::size_t n = 0;
  while (n < spaceWaiters_.size() && room > 0) {
    WriteOp* op = spaceWaiters_[n++];
    op->waitingSpace = false;
    op->wake->cancel();
    room -= std::min(room, kWakePerWriter);
  }
  spaceWaiters_.erase(spaceWaiters_.begin(), spaceWaiters_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Sender::wakeWriter() {
  if (writerWaiting_) writerWake_.cancel();
}

bool Sender::HasSpace() const { return queuedBytes_ < kSendHighWater; }

void Sender::WaitSpace(WriteOp& op) {
  if (op.waitingSpace) return;
  op.waitingSpace = true;
  spaceWaiters_.push_back(&op);
}

void Sender::CancelWaitSpace(WriteOp& op) {
  if (!op.waitingSpace) return;
  op.waitingSpace = false;
  std::erase(spaceWaiters_, &op);
}

void Sender::Forget(WriteOp& op) {
  std::erase(spaceWaiters_, &op);
  for (auto& e : inflight_) {
    if (e.op == &op) e.op = nullptr;
  }
  for (auto* q : {&small_, &queue_}) {
    for (auto it = q->begin(); it != q->end();) {
      if (it->op == &op) {
        queuedBytes_ -= kHeaderSize + it->size;
        if (q == &queue_) leaveBulk(it->id);
        it = q->erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Sender::RepliesFull() const { return queuedReplies_ >= kMaxQueuedReplies; }

asio::awaitable<void> Sender::WaitRepliesTaken() {
  while (RepliesFull() && !stopped_) {
    readerWaiting_ = true;
    co_await readerWake_.async_wait(kWait);
    readerWaiting_ = false;
  }
}

void Sender::done(WriteOp* op, bool failed) {
  if (!op) return;
  if (failed) op->failed = true;
  if (--op->unwritten == 0) op->wake->cancel();
}

void Sender::Finish() {
  finishing_ = true;
  wakeWriter();
}

void Sender::Stop() {
  if (stopped_) return;
  stopped_ = true;
  control_.clear();
  auto dropped = std::move(queue_);
  queue_.clear();
  auto droppedSmall = std::move(small_);
  small_.clear();
  inBulk_.clear();
  queuedBytes_ = 0;
  queuedReplies_ = 0;
  for (auto& e : droppedSmall) done(e.op, true);
  for (auto& e : dropped) done(e.op, true);
  for (auto* op : spaceWaiters_) {
    op->waitingSpace = false;
    op->wake->cancel();
  }
  spaceWaiters_.clear();
  wakeWriter();
  if (readerWaiting_) readerWake_.cancel();
}

asio::awaitable<ErrorCode> Sender::Run() {
  for (;;) {
    if (stopped_) co_return ErrorCode{};
    if (control_.empty() && queue_.empty() && small_.empty()) {
      if (finishing_) co_return ErrorCode{};
      // Nothing queued: every waiting writer has room (one woken earlier may not have used
      // the room it was woken for).
      if (!spaceWaiters_.empty()) {
        wakeSpaceWaiters(SIZE_MAX);
        continue;
      }
      writerWaiting_ = true;
      co_await writerWake_.async_wait(kWait);
      writerWaiting_ = false;
      continue;
    }
    // Control frames first, then small frames, then whole bulk frames up to the slice (at
    // least one frame in all).
    inflightControl_.clear();
    std::swap(inflightControl_, control_);
    inflight_.clear();
    std::size_t taken = take(small_, kSmallPerWrite, true);
    taken += take(queue_, kWriteSlice - std::min(taken, kWriteSlice), taken == 0);
    queuedBytes_ -= taken;
    bufs_.clear();
    if (!inflightControl_.empty()) bufs_.emplace_back(inflightControl_.data(), inflightControl_.size());
    for (const auto& e : inflight_) {
      bufs_.emplace_back(e.header.data(), kHeaderSize);
      if (e.size > 0) bufs_.emplace_back(e.data, e.size);
    }
    // The reader may queue answers again; the slice bounds what stays queued per write.
    queuedReplies_ = 0;
    if (readerWaiting_) readerWake_.cancel();
    // Let waiting writers fill the queue while this write goes out.
    wakeSpaceWaiters(kSendHighWater - std::min(queuedBytes_, kSendHighWater));
    writing_ = true;
    if (listener_) listener_->OnWriteStart();
    auto ec = co_await conn_->WriteV(bufs_);
    writing_ = false;
    for (auto& e : inflight_) done(e.op, static_cast<bool>(ec));
    inflight_.clear();
    if (ec) co_return ec;
  }
}

}  // namespace kav::yamux
