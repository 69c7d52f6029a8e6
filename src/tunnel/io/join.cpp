#include "tunnel/io/join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/io/pool.hpp"

namespace kav::tunnel::io {

namespace {

constexpr std::size_t kCopyBufSize = 16 * 1024;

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
  Buf buf = GetBuf(kCopyBufSize);
  ErrorCode ec;
  for (;;) {
    auto [rec, n] = co_await src.ReadSome(asio::buffer(buf.data(), buf.size()));
    if (n > 0) {
      // A read that filled the buffer: the source streams, so the next reads take more.
      if (n == buf.size() && buf.size() < growTo && !rec) {
        if (auto wec = co_await dst.Write(asio::buffer(buf.data(), n))) {
          ec = wec;
          break;
        }
        count += static_cast<std::int64_t>(n);
        PutBuf(std::move(buf));
        buf = GetBuf(growTo);
        continue;
      }
      if (auto wec = co_await dst.Write(asio::buffer(buf.data(), n))) {
        ec = wec;
        break;
      }
      count += static_cast<std::int64_t>(n);
    }
    if (rec) {
      if (rec != asio::error::eof) ec = rec;
      break;
    }
  }
  PutBuf(std::move(buf));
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
