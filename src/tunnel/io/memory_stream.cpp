/*
 * Builds two in-memory stream ends that share one Shared block, which holds a bounded byte queue
 * for each direction. Each end reads from the Half the other end writes into, and writes into its
 * own Half. A reader or writer with nothing to do parks on that Half's timer. The opposite side
 * cancels the timer after it changes the queue, so the parked coroutine loops back and checks its
 * state again. Close and CloseWrite set flags in the Halves, and the peer's loops test them before
 * parking; everything runs on one executor, so the Halves take no lock.
 */
#include "tunnel/io/memory_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::tunnel::io {

namespace {

// One direction: bytes written by one end and read by the other.
struct Half {
  explicit Half(const asio::any_io_executor& ex) : readWake(ex), writeWake(ex) {}
  std::string data;
  std::size_t offset = 0;  // first unread byte of data
  bool writerClosed = false;
  bool readerClosed = false;
  // Waiters park on a timer that never expires; cancel() wakes them.
  asio::steady_timer readWake;
  asio::steady_timer writeWake;

  std::size_t Buffered() const { return data.size() - offset; }
  void WakeAll() {
    readWake.cancel();
    writeWake.cancel();
  }
};

struct Shared {
  Shared(const asio::any_io_executor& ex, std::size_t cap) : capacity(cap), dir{Half(ex), Half(ex)} {}
  std::size_t capacity;
  Half dir[2];  // dir[0]: end 0 -> end 1, dir[1]: end 1 -> end 0
};

// Parks until the timer is cancelled. as_tuple turns the operation_aborted from cancel into a
// value instead of an exception, so the caller simply loops and checks its state again.
asio::awaitable<void> Park(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class MemoryStream final : public Stream {
 public:
  // End 0 writes dir[0] and reads dir[1], and end 1 does the reverse, so what one end writes the
  // other reads.
  MemoryStream(asio::any_io_executor ex, std::shared_ptr<Shared> shared, int end, std::string local,
               std::string remote)
      : ex_(std::move(ex)),
        shared_(std::move(shared)),
        in_(shared_->dir[1 - end]),
        out_(shared_->dir[end]),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~MemoryStream() override { Close(); }

  asio::any_io_executor Executor() override { return ex_; }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (in_.Buffered() > 0) {
        std::size_t n = std::min(buf.size(), in_.Buffered());
        std::memcpy(buf.data(), in_.data.data() + in_.offset, n);
        in_.offset += n;
        // Compacts the queue. A fully read buffer is cleared, and once more than half is consumed
        // the read bytes are erased; for example 10 bytes at offset 6 become 4 bytes at offset 0,
        // so data does not keep growing behind the offset.
        if (in_.offset == in_.data.size()) {
          in_.data.clear();
          in_.offset = 0;
        } else if (in_.offset > in_.data.size() / 2) {
          in_.data.erase(0, in_.offset);
          in_.offset = 0;
        }
        // Room was freed, so a writer parked on a full queue can go on.
        in_.writeWake.cancel();
        co_return std::tuple{ErrorCode(), n};
      }
      if (in_.writerClosed) co_return std::tuple{ErrorCode(asio::error::eof), 0};
      // A zero-size read with nothing buffered returns at once instead of parking forever.
      if (buf.size() == 0) co_return std::tuple{ErrorCode(), 0};
      co_await Park(in_.readWake);
    }
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    for (;;) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      if (writeClosed_) co_return ErrorCode(asio::error::broken_pipe);
      if (out_.readerClosed) co_return ErrorCode(asio::error::broken_pipe);
      if (left == 0) co_return ErrorCode();
      // For example, capacity 8 with 5 bytes buffered leaves room 3. A 10-byte write appends 3
      // bytes, wakes the reader, then parks until the reader drains some.
      std::size_t room = shared_->capacity > out_.Buffered() ? shared_->capacity - out_.Buffered() : 0;
      if (room == 0) {
        co_await Park(out_.writeWake);
        continue;
      }
      std::size_t n = std::min(room, left);
      out_.data.append(p, n);
      p += n;
      left -= n;
      out_.readWake.cancel();
    }
  }

  ErrorCode CloseWrite() override {
    if (closed_) return asio::error::operation_aborted;
    writeClosed_ = true;
    out_.writerClosed = true;
    out_.readWake.cancel();
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Closing also ends this end's writing direction, so the peer reads eof after draining, and
    // marks its reading direction, so the peer's writes fail with broken_pipe. Waking both Halves
    // lets every parked coroutine see the flags.
    out_.writerClosed = true;
    in_.readerClosed = true;
    in_.WakeAll();
    out_.WakeAll();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  Half& in_;
  Half& out_;
  std::string local_, remote_;
  bool closed_ = false;
  bool writeClosed_ = false;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> MemoryStreamPair(asio::any_io_executor executor,
                                                 std::size_t capacity, std::string addrA,
                                                 std::string addrB) {
  // A capacity of 0 is raised to 1 so that a Write can always make progress.
  auto shared = std::make_shared<Shared>(executor, std::max<std::size_t>(capacity, 1));
  auto a = std::make_shared<MemoryStream>(executor, shared, 0, addrA, addrB);
  auto b = std::make_shared<MemoryStream>(executor, shared, 1, addrB, addrA);
  return {a, b};
}

}  // namespace kav::tunnel::io
