#include "tunnel/io/join.hpp"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/io/pool.hpp"

namespace kav::tunnel::io {

namespace {

constexpr std::size_t kCopyBufSize = 16 * 1024;

// A pooled buffer that a destination may hold after WriteOwned returns: back to the pool
// when the last holder lets go.
struct HeldBuf {
  Buf bytes;
  explicit HeldBuf(Buf b) : bytes(std::move(b)) {}
  HeldBuf(const HeldBuf&) = delete;
  HeldBuf& operator=(const HeldBuf&) = delete;
  ~HeldBuf() { PutBuf(std::move(bytes)); }
  static std::shared_ptr<HeldBuf> Make(std::size_t size) { return std::make_shared<HeldBuf>(GetBuf(size)); }
};

// What the two directions of a Join share.
struct JoinState {
  bool aborted = false;  // both streams were closed: the other direction is cut off
};

// One direction of a Join. The source's end of stream becomes a half-close of the
// destination, so the other direction goes on (a client that sends its request and then
// shuts down its write side still gets the reply). An error, or a destination that cannot
// half-close, ends both directions: close the source, then the destination.
asio::awaitable<ErrorCode> Pipe(StreamPtr to, StreamPtr from, std::int64_t& count, std::size_t growTo,
                                JoinState& st) {
  ErrorCode ec = co_await io::Copy(*to, *from, count, growTo);
  if (!ec && !st.aborted) {
    auto wec = to->CloseWrite();
    if (!wec) co_return ec;
    if (wec != asio::error::operation_not_supported) ec = wec;
  }
  st.aborted = true;
  from->Close();
  to->Close();
  co_return ec;
}

}  // namespace

asio::awaitable<ErrorCode> Copy(Stream& dst, Stream& src, std::int64_t& count, std::size_t growTo) {
  // The buffer goes to dst with its owner: a destination that queues (a yamux stream) keeps
  // it until it is written and the next read takes a new one from the pool, so reading and
  // writing overlap without a copy; one that writes at once lets go and it is read into again.
  // A source that already holds the bytes in a buffer of its own (a yamux stream that received
  // them while nobody read) hands that buffer over, and it goes to dst as it is.
  auto buf = HeldBuf::Make(kCopyBufSize);
  std::size_t moved = 0;  // bytes read into buf's buffers
  ErrorCode ec;
  for (;;) {
    auto r = co_await src.ReadSomeOwned(asio::buffer(buf->bytes.data(), buf->bytes.size()));
    const std::size_t n = r.bytes.size();
    if (n > 0 && r.owner) {
      if (auto wec = co_await dst.WriteOwned(r.bytes, std::move(r.owner))) {
        ec = wec;
        break;
      }
      count += static_cast<std::int64_t>(n);
    } else if (n > 0) {
      // A read that filled the buffer, once the copy has moved growTo bytes: the source
      // streams, so the next reads take more. A short reply (the usual visitor) stays in
      // 16 KiB buffers, so a burst of them does not hold growTo bytes each for a few KiB.
      const std::size_t size = buf->bytes.size();
      moved += n;
      const bool streaming = n == size && moved >= growTo;
      const std::size_t next = streaming && size < growTo && !r.ec ? growTo : size;
      if (auto wec = co_await dst.WriteOwned(r.bytes, buf)) {
        ec = wec;
        break;
      }
      count += static_cast<std::int64_t>(n);
      if (buf.use_count() > 1 || next != size) buf = HeldBuf::Make(next);
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) ec = r.ec;
      break;
    }
  }
  co_return ec;
}

asio::awaitable<JoinResult> Join(StreamPtr a, StreamPtr b, std::size_t growTo) {
  using namespace asio::experimental::awaitable_operators;
  JoinResult r;
  JoinState st;
  auto [e1, e2] = co_await (Pipe(a, b, r.inCount, growTo, st) && Pipe(b, a, r.outCount, growTo, st));
  // Both directions are done: every byte was read, so closing sends no reset that could
  // overtake what was just written.
  a->Close();
  b->Close();
  if (e1) r.errors.push_back(e1);
  if (e2) r.errors.push_back(e2);
  co_return r;
}

}  // namespace kav::tunnel::io
