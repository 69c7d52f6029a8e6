#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../run_async.hpp"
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

TEST(Pool, SizeClassesAndReuse) {
  Buf big = GetBuf(20000);
  EXPECT_EQ(big.size(), 20000u);
  const auto* bigData = big.data();
  PutBuf(std::move(big));
  // A smaller request of the same class reuses it, cut to length.
  Buf again = GetBuf(16384);
  EXPECT_EQ(again.size(), 16384u);
  EXPECT_EQ(again.data(), bigData);
  // A request of another class does not take a buffer of this one.
  PutBuf(std::move(again));
  Buf small = GetBuf(100);
  EXPECT_NE(small.data(), bigData);
  EXPECT_EQ(small.size(), 100u);
  // A class's buffer too small for the request is not used.
  Buf mid = GetBuf(5120);
  const auto* midData = mid.data();
  PutBuf(std::move(mid));
  Buf larger = GetBuf(9000);  // same class (5120 and more), needs a larger capacity
  EXPECT_NE(larger.data(), midData);
  EXPECT_EQ(larger.size(), 9000u);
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

TEST(Join, CopiesBothWaysAndEitherEndClosesBoth) {
  for (bool closeLocal : {true, false}) {
    asio::io_context io;
    JoinResult result;
    ErrorCode otherEnd;
    RunAsync(io, [&]() -> asio::awaitable<void> {
      JoinFixture f(io);
      bool done = false;
      asio::co_spawn(
          io, [&, a = f.a, b = f.b]() -> asio::awaitable<void> {
            result = co_await Join(a, b);
            done = true;
          },
          asio::detached);
      EXPECT_FALSE(co_await f.local->Write(asio::buffer(std::string("abc"))));
      EXPECT_EQ(co_await ReadN(*f.remote, 3), "abc");
      EXPECT_FALSE(co_await f.remote->Write(asio::buffer(std::string("de"))));
      EXPECT_EQ(co_await ReadN(*f.local, 2), "de");
      (closeLocal ? f.local : f.remote)->Close();
      char c;
      auto [ec, n] = co_await (closeLocal ? f.remote : f.local)->ReadSome(asio::buffer(&c, 1));
      otherEnd = ec;
      while (!done) co_await asio::post(io, asio::use_awaitable);
    });
    EXPECT_EQ(otherEnd, asio::error::eof) << closeLocal;
    EXPECT_EQ(result.inCount, 2);   // b into a
    EXPECT_EQ(result.outCount, 3);  // a into b
    // The closing side's copy ends cleanly; the other is cut off by the close.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0], asio::error::operation_aborted);
  }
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
    while (!done) co_await asio::post(io, asio::use_awaitable);
  });
  EXPECT_TRUE(gotBig == big) << gotBig.size();
  EXPECT_EQ(gotSmall, small);
  EXPECT_EQ(result.outCount, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(result.inCount, static_cast<std::int64_t>(small.size()));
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

}  // namespace
}  // namespace kav::tunnel::io
