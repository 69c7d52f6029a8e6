#include "tunnel/io/join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/io/pool.hpp"

namespace kav::tunnel::io {

namespace {

constexpr std::size_t kCopyBufSize = 16 * 1024;

// One direction of a Join: copy, then close the source and the destination.
asio::awaitable<ErrorCode> Pipe(StreamPtr to, StreamPtr from, std::int64_t& count, std::size_t growTo) {
  ErrorCode ec = co_await io::Copy(*to, *from, count, growTo);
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
  auto [e1, e2] = co_await (Pipe(a, b, r.inCount, growTo) && Pipe(b, a, r.outCount, growTo));
  if (e1) r.errors.push_back(e1);
  if (e2) r.errors.push_back(e2);
  co_return r;
}

}  // namespace kav::tunnel::io
