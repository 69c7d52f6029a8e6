#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../run_async.hpp"
#include "tunnel/io/crc32c.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/io/join.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/io/pool.hpp"
#include "tunnel/io/wrap.hpp"

namespace kav::tunnel::io {
namespace {

using kav::testing::RunAsync;

asio::awaitable<std::string> ReadN(Stream& s, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto [ec, got] = co_await s.ReadSome(asio::buffer(buf, std::min(sizeof buf, n - out.size())));
    if (ec) break;
    out.append(buf, got);
  }
  co_return out;
}

TEST(Pool, OneListPerSizeAndReuseWithoutZeroFill) {
  Buf big = GetBuf(20000);
  ASSERT_EQ(big.size(), 20000u);
  std::memset(big.data(), 0xab, big.size());
  const auto* bigData = big.data();
  // Two buffers handed out at once are never the same memory.
  Buf other = GetBuf(20000);
  EXPECT_NE(other.data(), bigData);
  PutBuf(std::move(other));
  PutBuf(std::move(big));
  EXPECT_TRUE(big.empty());  // moved from: holds nothing
  // A request of another size does not take a buffer of this one, larger or not.
  Buf smaller = GetBuf(16000);
  EXPECT_EQ(smaller.size(), 16000u);
  EXPECT_NE(smaller.data(), bigData);
  // The same size comes back from the free list, last in first out, as it was left:
  // reuse does not clear it.
  Buf again = GetBuf(20000);
  EXPECT_EQ(again.data(), bigData);
  EXPECT_EQ(again.size(), 20000u);
  EXPECT_EQ(again.data()[0], 0xab);
  EXPECT_EQ(again.data()[19999], 0xab);
  PutBuf(std::move(again));
  PutBuf(std::move(smaller));
}

TEST(Pool, KeepsABoundedNumberOfBuffers) {
  // One size's list keeps at most 64 buffers; the rest are freed.
  std::size_t before = PooledBufs();
  std::vector<Buf> bufs;
  for (int i = 0; i < 100; ++i) bufs.push_back(GetBuf(777));
  for (auto& b : bufs) PutBuf(std::move(b));
  EXPECT_EQ(PooledBufs() - before, 64u);
  bufs.clear();
  for (int i = 0; i < 64; ++i) bufs.push_back(GetBuf(777));
  EXPECT_EQ(PooledBufs(), before);
  // Lists for at most 8 sizes: of 20 sizes put back at once, 8 are kept (an empty
  // list gives way to a new size, so the sizes in use are pooled again later).
  std::vector<Buf> sizes;
  for (std::size_t s = 1; s <= 20; ++s) sizes.push_back(GetBuf(s));
  for (auto& b : sizes) PutBuf(std::move(b));
  EXPECT_LE(PooledBufs() - before, 8u);
  for (std::size_t s = 1; s <= 20; ++s) Buf drop = GetBuf(s);
  EXPECT_EQ(PooledBufs(), before);
}

TEST(WrapReadWriteCloser, RoutesHalvesAndClosesOnce) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [r1, r2] = MemoryStreamPair(io.get_executor());
    auto [w1, w2] = MemoryStreamPair(io.get_executor());
    int closes = 0;
    auto s = WrapReadWriteCloser(r1, w1, [&] { ++closes; });
    EXPECT_FALSE(co_await r2->Write(asio::buffer(std::string("in"))));
    EXPECT_EQ(co_await ReadN(*s, 2), "in");
    EXPECT_FALSE(co_await s->Write(asio::buffer(std::string("out"))));
    EXPECT_EQ(co_await ReadN(*w2, 3), "out");
    s->Close();
    s->Close();
    EXPECT_EQ(closes, 1);
  });
}

// local <-> [a | Join | b] <-> remote
struct JoinFixture {
  explicit JoinFixture(asio::io_context& io) {
    std::tie(local, a) = MemoryStreamPair(io.get_executor());
    std::tie(b, remote) = MemoryStreamPair(io.get_executor());
  }
  StreamPtr local, a, b, remote;
};

asio::awaitable<std::tuple<std::string, ErrorCode>> ReadToEnd(Stream& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, got] = co_await s.ReadSome(asio::buffer(buf));
    out.append(buf.data(), got);
    if (ec) co_return std::tuple{out, ec};
  }
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

TEST(Join, EndOfStreamHalfClosesTheOtherSideAndTheReplyStillFlows) {
  // Either end sends its part and half-closes; the other reads to the end, then answers
  // with more than every buffer holds and half-closes in turn. Nothing is lost either way.
  for (bool localFirst : {true, false}) {
    asio::io_context io;
    JoinResult result;
    std::string request = "request", reply = Pattern(1024 * 1024 + 7, 3);
    std::string gotRequest, gotReply;
    ErrorCode requestEnd, replyEnd, afterJoin;
    RunAsync(io, [&]() -> asio::awaitable<void> {
      JoinFixture f(io);
      bool done = false;
      asio::co_spawn(
          io, [&, a = f.a, b = f.b]() -> asio::awaitable<void> {
            result = co_await Join(a, b);
            done = true;
          },
          asio::detached);
      StreamPtr asker = localFirst ? f.local : f.remote;
      StreamPtr answerer = localFirst ? f.remote : f.local;
      EXPECT_FALSE(co_await asker->Write(asio::buffer(request)));
      EXPECT_FALSE(asker->CloseWrite());
      std::tie(gotRequest, requestEnd) = co_await ReadToEnd(*answerer);
      asio::co_spawn(
          io, [&, answerer]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await answerer->Write(asio::buffer(reply)));
            EXPECT_FALSE(answerer->CloseWrite());
          },
          asio::detached);
      std::tie(gotReply, replyEnd) = co_await ReadToEnd(*asker);
      while (!done) co_await asio::post(io, asio::use_awaitable);
      // Join closed both of its streams once both directions were done.
      afterJoin = co_await asker->Write(asio::buffer(request));
    });
    EXPECT_EQ(gotRequest, request) << localFirst;
    EXPECT_EQ(requestEnd, asio::error::eof);
    EXPECT_TRUE(gotReply == reply) << localFirst << " got " << gotReply.size();
    EXPECT_EQ(replyEnd, asio::error::eof);
    EXPECT_TRUE(result.errors.empty());
    const auto askerToAnswerer = static_cast<std::int64_t>(request.size());
    const auto answererToAsker = static_cast<std::int64_t>(reply.size());
    EXPECT_EQ(result.outCount, localFirst ? askerToAnswerer : answererToAsker);  // a into b
    EXPECT_EQ(result.inCount, localFirst ? answererToAsker : askerToAnswerer);   // b into a
    EXPECT_EQ(afterJoin, asio::error::broken_pipe);
  }
}

// A layer that cannot half-close (as TLS or WebSocket).
struct NoHalfClose : StreamLayer {
  using StreamLayer::StreamLayer;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return next_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override { return next_->Write(b); }
  ErrorCode CloseWrite() override { return asio::error::operation_not_supported; }
};

TEST(Join, ADestinationThatCannotHalfCloseIsClosedWithTheSource) {
  asio::io_context io;
  JoinResult result;
  std::string got;
  ErrorCode end;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    JoinFixture f(io);
    bool done = false;
    asio::co_spawn(
        io, [&, a = f.a, b = std::make_shared<NoHalfClose>(f.b)]() -> asio::awaitable<void> {
          result = co_await Join(a, b);
          done = true;
        },
        asio::detached);
    EXPECT_FALSE(co_await f.local->Write(asio::buffer(std::string("abc"))));
    EXPECT_FALSE(f.local->CloseWrite());
    // The remote end sees the end of the stream through a full close, and the join ends
    // without waiting for the remote side.
    std::tie(got, end) = co_await ReadToEnd(*f.remote);
    while (!done) co_await asio::post(io, asio::use_awaitable);
  });
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(result.outCount, 3);
  // The remote-to-local copy is cut off by the close.
  EXPECT_EQ(result.errors, std::vector<ErrorCode>{asio::error::operation_aborted});
}

TEST(Join, GrowingBuffersKeepEveryByteInOrder) {
  // A streaming source fills the first 16 KiB buffer and moves to larger ones; a trickle
  // in the other direction keeps the small one. Both arrive whole.
  asio::io_context io;
  JoinResult result;
  std::string big(3 * 1024 * 1024 + 123, '\0'), small = "ping";
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::string gotBig, gotSmall;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    JoinFixture f(io);
    bool done = false;
    asio::co_spawn(
        io, [&, a = f.a, b = f.b]() -> asio::awaitable<void> {
          result = co_await Join(a, b, 128 * 1024);
          done = true;
        },
        asio::detached);
    asio::co_spawn(
        io, [&, local = f.local]() -> asio::awaitable<void> { co_await local->Write(asio::buffer(big)); },
        asio::detached);
    EXPECT_FALSE(co_await f.remote->Write(asio::buffer(small)));
    gotBig = co_await ReadN(*f.remote, big.size());
    gotSmall = co_await ReadN(*f.local, small.size());
    f.local->Close();
    f.remote->Close();
    while (!done) co_await asio::post(io, asio::use_awaitable);
  });
  EXPECT_TRUE(gotBig == big) << gotBig.size();
  EXPECT_EQ(gotSmall, small);
  EXPECT_EQ(result.outCount, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(result.inCount, static_cast<std::int64_t>(small.size()));
}

// Buffers grow only for a copy that streams: a reply shorter than growTo (the usual visitor,
// and a burst of a thousand of them) stays in 16 KiB buffers even when every read fills one;
// a longer one moves to growTo-byte buffers once it has passed growTo bytes.
TEST(Join, CopyGrowsItsBufferOnlyAfterGrowToBytes) {
  struct FullReads final : Stream {  // every read fills the buffer it is given
    asio::io_context& io;
    std::size_t left;
    FullReads(asio::io_context& i, std::size_t n) : io(i), left(n) {}
    asio::any_io_executor Executor() override { return io.get_executor(); }
    asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
      if (left == 0) co_return std::tuple{ErrorCode(asio::error::eof), 0};
      const std::size_t n = std::min(left, b.size());
      std::memset(b.data(), 'x', n);
      left -= n;
      co_return std::tuple{ErrorCode{}, n};
    }
    asio::awaitable<ErrorCode> Write(asio::const_buffer) override { co_return asio::error::operation_not_supported; }
    void Close() override {}
  };
  struct Sizes final : Stream {  // records the size of each write
    asio::io_context& io;
    std::vector<std::size_t> writes;
    explicit Sizes(asio::io_context& i) : io(i) {}
    asio::any_io_executor Executor() override { return io.get_executor(); }
    asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
      co_return std::tuple{ErrorCode(asio::error::eof), 0};
    }
    asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
      writes.push_back(b.size());
      co_return ErrorCode{};
    }
    void Close() override {}
  };
  constexpr std::size_t kGrowTo = 128 * 1024;
  struct Case {
    std::size_t bytes;
    std::size_t largestWrite;
  };
  for (const Case& c : {Case{64 * 1024, 16 * 1024}, Case{kGrowTo, 16 * 1024}, Case{kGrowTo + 1, 16 * 1024},
                        Case{kGrowTo + 16 * 1024, 16 * 1024}, Case{1024 * 1024, kGrowTo}}) {
    SCOPED_TRACE(c.bytes);
    asio::io_context io;
    FullReads src(io, c.bytes);
    Sizes dst(io);
    std::int64_t count = 0;
    ErrorCode ec;
    RunAsync(io, [&]() -> asio::awaitable<void> { ec = co_await Copy(dst, src, count, kGrowTo); });
    EXPECT_FALSE(ec);
    EXPECT_EQ(count, static_cast<std::int64_t>(c.bytes));
    ASSERT_FALSE(dst.writes.empty());
    EXPECT_EQ(*std::max_element(dst.writes.begin(), dst.writes.end()), c.largestWrite);
  }
}

// A destination that queues: it keeps each owner handed to it and returns at once, as a
// yamux stream does, and only reads the bytes at the end. Copy must take a new buffer for
// the next read while one is held (else the held bytes change under the queue), and may
// read into the same one again once the destination lets go.
TEST(Join, CopyReadsIntoANewBufferWhileTheDestinationHoldsTheLastOne) {
  struct Source final : Stream {
    asio::io_context& io;
    std::string data;
    std::size_t pos = 0;
    std::mt19937 rnd{7};
    Source(asio::io_context& i, std::string d) : io(i), data(std::move(d)) {}
    asio::any_io_executor Executor() override { return io.get_executor(); }
    asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
      if (pos == data.size()) co_return std::tuple{ErrorCode(asio::error::eof), 0};
      // Now a full buffer (the copy grows its buffers), now a short read.
      std::size_t n = std::min(data.size() - pos, rnd() % 3 == 0 ? 1 + rnd() % 5000 : b.size());
      std::memcpy(b.data(), data.data() + pos, n);
      pos += n;
      co_return std::tuple{ErrorCode{}, n};
    }
    asio::awaitable<ErrorCode> Write(asio::const_buffer) override { co_return asio::error::operation_not_supported; }
    void Close() override {}
  };
  struct HoldingSink final : Stream {
    asio::io_context& io;
    bool hold = true;  // false: lets go of each owner at once, as a socket's Write does
    std::vector<std::pair<asio::const_buffer, std::shared_ptr<const void>>> held;
    std::string written;
    std::set<const void*> buffers;
    explicit HoldingSink(asio::io_context& i) : io(i) {}
    asio::any_io_executor Executor() override { return io.get_executor(); }
    asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
      co_return std::tuple{ErrorCode(asio::error::eof), 0};
    }
    asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
      written.append(static_cast<const char*>(b.data()), b.size());
      co_return ErrorCode{};
    }
    asio::awaitable<ErrorCode> WriteOwned(asio::const_buffer b, std::shared_ptr<const void> owner) override {
      buffers.insert(owner.get());
      if (!hold) co_return co_await Write(b);
      held.emplace_back(b, std::move(owner));
      co_return ErrorCode{};
    }
    void Close() override {}
    std::string Drain() {
      for (auto& [b, owner] : held) written.append(static_cast<const char*>(b.data()), b.size());
      held.clear();
      return written;
    }
  };
  std::string data(2 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 151) ^ (i >> 11));
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "let go at once");
    asio::io_context io;
    Source src(io, data);
    HoldingSink sink(io);
    sink.hold = hold;
    std::int64_t count = 0;
    ErrorCode ec;
    RunAsync(io, [&]() -> asio::awaitable<void> { ec = co_await Copy(sink, src, count, 128 * 1024); });
    EXPECT_FALSE(ec);
    EXPECT_EQ(count, static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(sink.Drain() == data);
    if (hold) {
      EXPECT_GT(sink.buffers.size(), 16u);  // one per write while each was held
    } else {
      EXPECT_LE(sink.buffers.size(), 2u);  // the first 16 KiB one, then one grown buffer
    }
  }
}

// Many connections relayed at once, on two threads sharing the buffer pool, with random
// data both ways: a writer that refills its one buffer as soon as each Write returns, and
// a reader that takes odd amounts and pauses now and then. Every byte must arrive in
// order, which fails if a relay buffer is handed to two copies, reused while a write
// still reads it, or written after it went back to the pool (ASan: after it was freed).
TEST(Join, ManyConcurrentConnectionsKeepEveryByte) {
  constexpr int kThreads = 2, kConnsPerThread = 12;
  constexpr std::size_t kUp = 512 * 1024, kDown = 96 * 1024;

  struct Direction {
    std::uint32_t sentCrc = 0, gotCrc = 0;
    std::size_t got = 0;
  };
  struct Conn {
    Direction up, down;  // local -> remote, remote -> local
    JoinResult result;
  };

  // Writes n random bytes from one reused buffer, in writes of random size.
  auto writer = [](StreamPtr s, std::size_t n, std::uint32_t seed, Direction& d) -> asio::awaitable<void> {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> buf(40000);
    for (std::size_t sent = 0; sent < n;) {
      std::size_t len = std::min<std::size_t>(n - sent, 1 + rng() % buf.size());
      for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<std::uint8_t>(rng());
      d.sentCrc = Crc32c(buf.data(), len, d.sentCrc);
      EXPECT_FALSE(co_await s->Write(asio::buffer(buf.data(), len)));
      sent += len;
    }
  };
  // Reads n bytes in reads of random size, now and then letting everything else run first.
  auto reader = [](StreamPtr s, std::size_t n, std::uint32_t seed, Direction& d) -> asio::awaitable<void> {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> buf(70000);
    while (d.got < n) {
      if (rng() % 8 == 0)
        for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      auto [ec, got] = co_await s->ReadSome(asio::buffer(buf.data(), 1 + rng() % buf.size()));
      if (ec) break;
      d.gotCrc = Crc32c(buf.data(), got, d.gotCrc);
      d.got += got;
    }
  };

  std::vector<Conn> conns(kThreads * kConnsPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kConnsPerThread; ++i) {
        Conn& c = conns[t * kConnsPerThread + i];
        auto seed = static_cast<std::uint32_t>(t * kConnsPerThread + i) * 4;
        asio::co_spawn(
            io,
            [&, i, seed]() -> asio::awaitable<void> {
              using namespace asio::experimental::awaitable_operators;
              // Staggered starts: new connections take buffers while others grow theirs.
              for (int k = 0; k < i * 300; ++k) co_await asio::post(io, asio::use_awaitable);
              JoinFixture f(io);
              auto traffic = [&]() -> asio::awaitable<void> {
                co_await (writer(f.local, kUp, seed, c.up) && reader(f.remote, kUp, seed + 1, c.up) &&
                          writer(f.remote, kDown, seed + 2, c.down) && reader(f.local, kDown, seed + 3, c.down));
                // Both ends go: each direction of the Join then ends.
                f.local->Close();
                f.remote->Close();
              };
              c.result = co_await (Join(f.a, f.b, 128 * 1024) && traffic());
            },
            asio::detached);
      }
      io.run();
    });
  }
  for (auto& th : threads) th.join();

  for (std::size_t i = 0; i < conns.size(); ++i) {
    const Conn& c = conns[i];
    EXPECT_EQ(c.up.got, kUp) << i;
    EXPECT_EQ(c.up.gotCrc, c.up.sentCrc) << i;
    EXPECT_EQ(c.down.got, kDown) << i;
    EXPECT_EQ(c.down.gotCrc, c.down.sentCrc) << i;
    EXPECT_EQ(c.result.outCount, static_cast<std::int64_t>(kUp)) << i;
    EXPECT_EQ(c.result.inCount, static_cast<std::int64_t>(kDown)) << i;
  }
}

// Reads pass through; every write fails.
struct BrokenWrites : StreamLayer {
  using StreamLayer::StreamLayer;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return next_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override {
    co_return ErrorCode(asio::error::broken_pipe);
  }
};

TEST(Join, WriteFailureEndsBothCopies) {
  asio::io_context io;
  JoinResult result = RunAsync(io, [&]() -> asio::awaitable<JoinResult> {
    JoinFixture f(io);
    EXPECT_FALSE(co_await f.local->Write(asio::buffer(std::string("lost"))));
    co_return co_await Join(f.a, std::make_shared<BrokenWrites>(f.b));
  });
  EXPECT_EQ(result.outCount, 0);
  EXPECT_EQ(result.inCount, 0);
  EXPECT_EQ(result.errors,
            (std::vector<ErrorCode>{asio::error::operation_aborted, asio::error::broken_pipe}));
}


// visitor <-> [Join] <-> service over loopback TCP: the visitor sends a request and shuts
// down its write side; the service reads to the end, then sends a reply much larger than the
// socket buffers and closes. Closing a socket with unread bytes would send a reset that can
// overtake the reply; the join closes only once both directions are done.
TEST(Join, HalfCloseOverLoopbackTCPDeliversTheWholeReply) {
  using asio::ip::tcp;
  asio::io_context io;
  const std::string request = Pattern(100 * 1024, 1), reply = Pattern(16 * 1024 * 1024, 2);
  std::string gotRequest, gotReply;
  ErrorCode replyEnd;
  JoinResult result;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor front(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor service(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int finished = 0;
    // The service: reads the whole request, then answers and closes.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> {
          auto s = std::make_shared<TcpStream>(co_await service.async_accept(asio::use_awaitable));
          ErrorCode ignored;
          std::tie(gotRequest, ignored) = co_await ReadToEnd(*s);
          EXPECT_FALSE(co_await s->Write(asio::buffer(reply)));
          s->Close();
          ++finished;
        },
        asio::detached);
    // The relay: accepts the visitor, dials the service, joins them.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> {
          auto visitor = std::make_shared<TcpStream>(co_await front.async_accept(asio::use_awaitable));
          auto [ec, local] = co_await DialTCP(ex, "127.0.0.1", service.local_endpoint().port(), std::chrono::seconds(10));
          EXPECT_FALSE(ec);
          if (ec) co_return;
          result = co_await Join(visitor, local);
          ++finished;
        },
        asio::detached);
    auto [ec, visitor] = co_await DialTCP(ex, "127.0.0.1", front.local_endpoint().port(), std::chrono::seconds(10));
    EXPECT_FALSE(ec);
    if (ec) co_return;
    EXPECT_FALSE(co_await visitor->Write(asio::buffer(request)));
    EXPECT_FALSE(visitor->CloseWrite());
    std::tie(gotReply, replyEnd) = co_await ReadToEnd(*visitor);
    visitor->Close();
    while (finished < 2) co_await asio::post(ex, asio::use_awaitable);
  });
  EXPECT_TRUE(gotRequest == request) << gotRequest.size();
  EXPECT_TRUE(gotReply == reply) << gotReply.size() << " of " << reply.size();
  EXPECT_EQ(replyEnd, asio::error::eof);
  EXPECT_TRUE(result.errors.empty()) << result.errors.size();
}

}  // namespace
}  // namespace kav::tunnel::io
