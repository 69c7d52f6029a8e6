#pragma once
// The sending half of a yamux session: the queues of frames and the one task that writes
// them to the connection. Data frames are queued as (header, the writer's bytes) and handed
// to the connection as one gather write, so the payload is never copied here; the writer's
// bytes stay borrowed until its WriteOp reports them written.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.hpp"
#include "base/stream.hpp"
#include "yamux/frame.hpp"

namespace kav::yamux {

/// One Write of a stream in progress, as the sender sees it.
struct WriteOp {
  explicit WriteOp(asio::steady_timer& w) : wake(&w) {}
  std::size_t unwritten = 0;  // its data frames queued or being written
  bool failed = false;        // some of them were dropped: the connection ended first
  bool waitingSpace = false;
  asio::steady_timer* wake;   // cancelled when its frames are written or queue space frees
};

/// Told when a connection write starts (the write watchdog).
class WriteListener {
 public:
  virtual ~WriteListener() = default;
  virtual void OnWriteStart() = 0;
};

class Sender {
 public:
  Sender(asio::any_io_executor ex, StreamPtr conn);

  /// A frame without payload. Pings, GoAway and window updates (also the opening SYN and
  /// ACK) go out before queued data, in the order sent: they carry no payload and nothing
  /// orders them after it. FIN and RST keep their place after the data queued before them
  /// (of their stream).
  void Send(const Header& h);
  /// Send for an answer of the reader to the peer (ping answer, refusal, credit of dropped
  /// bytes): counted, so a peer that floods us while not reading cannot grow the queue.
  void Reply(const Header& h);
  /// A data frame of the payload, which stays borrowed until op.unwritten drops to 0.
  void SendData(std::uint32_t id, std::span<const std::uint8_t> payload, WriteOp& op);
  /// A data frame of a payload that `owner` keeps alive: held until the frame is written or
  /// dropped.
  void SendData(std::uint32_t id, std::span<const std::uint8_t> payload, std::shared_ptr<const void> owner);

  /// Writers of data wait while the queue holds too much not yet taken by the writer.
  bool HasSpace() const;
  /// op.wake is cancelled once the writer takes some of the queue.
  void WaitSpace(WriteOp& op);
  /// The op no longer waits for space.
  void CancelWaitSpace(WriteOp& op);
  /// Unhooks an op that goes away (its stream is destroyed); its queued frames are dropped.
  void Forget(WriteOp& op);

  /// True while the reader must wait before queueing more answers.
  bool RepliesFull() const;
  /// Returns once the writer took the queued answers, or the sender stopped.
  asio::awaitable<void> WaitRepliesTaken();

  /// Bytes queued and not yet taken by the writer (diagnostics).
  std::size_t QueuedBytes() const { return control_.size() + queuedBytes_; }
  bool Writing() const { return writing_; }
  void SetListener(WriteListener* l) { listener_ = l; }

  /// Writes what is queued until Finish() leaves nothing to write, Stop(), or a write
  /// fails (returned).
  asio::awaitable<ErrorCode> Run();
  /// Writes what is queued (and what comes), then Run returns.
  void Finish();
  /// Drops what is queued and takes nothing more: writers waiting for it see failed.
  /// A write already under way completes first.
  void Stop();
  bool Stopped() const { return stopped_; }

 private:
  struct Entry {
    HeaderBytes header;
    std::uint32_t id = 0;  // the frame's stream
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    WriteOp* op = nullptr;
    std::shared_ptr<const void> owner{};  // keeps data alive when no op borrows it
  };

  // Queues a frame of stream id: in the small-frame lane when it is small and its stream has
  // nothing in the bulk queue (so its frames keep their order), else in the bulk queue.
  void push(Entry&& e, bool small);
  // Moves frames from q into the write under way while they fit in `budget` (at least one
  // when `atLeastOne`); returns the bytes taken.
  std::size_t take(std::deque<Entry>& q, std::size_t budget, bool atLeastOne);
  // A frame of stream id left the bulk queue.
  void leaveBulk(std::uint32_t id);
  // Wakes writers waiting for queue space, oldest first, about one per frame that fits in
  // `room` bytes.
  void wakeSpaceWaiters(std::size_t room);
  void wakeWriter();
  void done(WriteOp* op, bool failed);

  StreamPtr conn_;
  ByteBuffer control_;        // headers of control frames: written before queue_
  std::deque<Entry> queue_;   // every other frame, in order (the bulk queue) ...
  std::deque<Entry> small_;   // ... but small frames of streams with nothing in it go first:
                              // a control message is not held up by bulk data on a slow link
  std::unordered_map<std::uint32_t, std::size_t> inBulk_;  // frames of each stream in queue_
  std::size_t queuedBytes_ = 0;
  std::vector<WriteOp*> spaceWaiters_;
  std::size_t queuedReplies_ = 0;  // answers queued since the writer last took some

  // The write under way.
  ByteBuffer inflightControl_;
  std::vector<Entry> inflight_;
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;

  bool finishing_ = false;
  bool stopped_ = false;
  bool writerWaiting_ = false;
  asio::steady_timer writerWake_;
  bool readerWaiting_ = false;
  asio::steady_timer readerWake_;
  WriteListener* listener_ = nullptr;
};

}  // namespace kav::yamux
