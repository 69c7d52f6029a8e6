#include "yamux/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <random>

#include <boost/asio/read.hpp>

#include "exchange.hpp"
#include "support/fake_clock.hpp"
#include "test_util.hpp"

namespace kav::yamux {
namespace {

using namespace test;
using namespace std::chrono_literals;

Config Quiet() {
  Config c;
  c.EnableKeepAlive = false;
  return c;
}

std::string Text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

asio::awaitable<ErrorCode> WriteText(Stream& s, std::string_view t) {
  co_return co_await s.Write(asio::buffer(t.data(), t.size()));
}

// Two of our sessions back to back over loopback TCP.
class SessionTest : public ::testing::Test {
 protected:
  void Start(Config cc = Quiet(), Config sc = Quiet()) {
    auto [a, b] = SocketPair(io);
    client = Session::Client(std::make_shared<SocketStream>(std::move(a)), cc);
    server = Session::Server(std::make_shared<SocketStream>(std::move(b)), sc);
  }
  void TearDown() override {
    if (client) client->Close();
    if (server) server->Close();
    io.run_for(50ms);
  }

  asio::io_context io;
  std::shared_ptr<Session> client, server;
};

TEST_F(SessionTest, StreamsCarryBytesBothWaysAndHalfCloseEachDirection) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    EXPECT_FALSE(oec);
    EXPECT_EQ(cs->ID() % 2, 1u);  // clients open odd IDs
    EXPECT_FALSE(co_await WriteText(*cs, "hello"));
    auto [aec, ss] = co_await server->AcceptStream();
    EXPECT_FALSE(aec);
    EXPECT_EQ(ss->ID(), cs->ID());

    cs->CloseWrite();
    auto [got, rec] = co_await ReadAll(*ss);
    EXPECT_EQ(Text(got), "hello");
    EXPECT_EQ(rec, asio::error::eof);
    EXPECT_EQ(co_await WriteText(*cs, "late"), make_error_code(Errc::stream_closed));

    // The other direction still works after the first half-close.
    EXPECT_FALSE(co_await WriteText(*ss, "world"));
    ss->CloseWrite();
    auto [back, bec] = co_await ReadAll(*cs);
    EXPECT_EQ(Text(back), "world");
    EXPECT_EQ(bec, asio::error::eof);
    // Both sides closed: the sessions forget the stream.
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);

    // Server-opened streams use even IDs.
    auto [sec, s2] = server->OpenStream();
    EXPECT_FALSE(sec);
    EXPECT_EQ(s2->ID(), 2u);
    s2->Close();
    cs->Close();
    ss->Close();
  });
}

TEST_F(SessionTest, ResetFailsBothEndsAtOnce) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    EXPECT_FALSE(co_await WriteText(*cs, "x"));
    auto [aec, ss] = co_await server->AcceptStream();
    auto ex = co_await asio::this_coro::executor;
    bool readDone = false;
    std::vector<std::uint8_t> got;
    ErrorCode rec;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::tie(got, rec) = co_await ReadAll(*ss);
      readDone = true;
    }, asio::detached);
    co_await Sleep(10ms);  // let the read wait for data
    EXPECT_FALSE(readDone);
    cs->Reset();
    co_await WaitFor([&] { return readDone; });
    EXPECT_EQ(Text(got), "x");
    EXPECT_EQ(rec, make_error_code(Errc::stream_reset)) << rec.message();
    EXPECT_EQ(co_await WriteText(*ss, "y"), make_error_code(Errc::stream_reset));
    char c;
    auto [cec, n] = co_await cs->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(cec, make_error_code(Errc::stream_reset));
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);
  });
}

TEST_F(SessionTest, DroppingAnOpenStreamResetsIt) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    co_await WriteText(*cs, "x");
    auto [aec, ss] = co_await server->AcceptStream();
    cs.reset();
    auto [got, ec] = co_await ReadAll(*ss);
    EXPECT_EQ(Text(got), "x");
    EXPECT_EQ(ec, make_error_code(Errc::stream_reset));
    EXPECT_EQ(client->NumStreams(), 0u);
  });
}

TEST_F(SessionTest, ManyConcurrentStreamsKeepTheirBytesApart) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await server->AcceptStream();
        if (ec) co_return;
        asio::co_spawn(ex, ServeExchange(s), asio::detached);
      }
    };
    asio::co_spawn(ex, acceptor(), asio::detached);
    constexpr int kStreams = 30;
    int finished = 0;
    std::vector<std::string> failures;
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = client->OpenStream();
      EXPECT_FALSE(ec);
      asio::co_spawn(ex, RunExchange(s, 300 * 1000 + i * 977, i), [&](std::exception_ptr, std::string r) {
        if (!r.empty()) failures.push_back(r);
        if (++finished == kStreams) done.cancel();
      });
    }
    co_await done.async_wait(kTuple);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(client->NumStreams(), 0u);
  });
}

// Write borrows the caller's buffer instead of copying it, and WriteOwned holds the owner of
// the bytes until they are written: every writer here overwrites its buffer with the next
// bytes the moment Write returns (or the moment WriteOwned returns and the stream let go of
// the owner), and an owner scribbles over its bytes when let go, so a stream that returned or
// let go too early would send the wrong bytes. Writes of both kinds interleave on a stream;
// many streams both ways, writes of random sizes (some beyond the window, so split and held),
// readers that pause now and then.
// Writers that reuse their buffer at once or hand it over, readers that stop and start and
// take buffered bytes either copied out or handed over (holding several received buffers for a
// while, checked only when let go, after later frames arrived): every byte arrives intact.
TEST_F(SessionTest, WritersThatReuseOrHandOverTheirBufferLoseNoByte) {
  Start();
  constexpr int kStreams = 24;
  constexpr std::size_t kEach = 640 * 1024;
  constexpr std::size_t kBuf = 300 * 1024;
  struct Dir {
    std::uint64_t sentSum = 0, gotSum = 0;
    std::size_t got = 0;
    int handedOver = 0;  // WriteOwned calls that returned with the owner still held
    int ownedReads = 0;  // ReadSomeOwned calls that handed over a received buffer
    ErrorCode writeErr, readEnd;
  };
  struct Owned {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBuf);
    ~Owned() { std::memset(bytes.data(), 0x5a, bytes.size()); }
  };
  std::vector<Dir> up(kStreams), down(kStreams);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int running = 0;
    auto writer = [&](std::shared_ptr<Stream> s, Dir& d, std::uint32_t seed) -> asio::awaitable<void> {
      Gen g(seed);
      std::mt19937 rnd(seed);
      Fnv sum;
      auto buf = std::make_shared<Owned>();
      std::size_t left = kEach;
      std::size_t k = std::min<std::size_t>(left, 1 + rnd() % kBuf);
      g.Fill(buf->bytes.data(), k);
      while (left > 0) {
        sum.Add(buf->bytes.data(), k);
        const bool owned = rnd() % 2 == 0;
        if (owned) {
          d.writeErr = co_await s->WriteOwned(asio::buffer(buf->bytes.data(), k), buf);
        } else {
          d.writeErr = co_await s->Write(asio::buffer(buf->bytes.data(), k));
        }
        if (d.writeErr) break;
        left -= k;
        if (owned && buf.use_count() > 1) {
          ++d.handedOver;
          buf = std::make_shared<Owned>();
        }
        // Reuse the buffer at once: the next bytes, then a scribble over the rest.
        k = std::min<std::size_t>(left, 1 + rnd() % kBuf);
        g.Fill(buf->bytes.data(), k);
        std::memset(buf->bytes.data() + k, 0xa5, kBuf - k);
      }
      d.sentSum = sum.Sum();
      s->CloseWrite();
      --running;
    };
    auto reader = [&](std::shared_ptr<Stream> s, Dir& d, std::uint32_t seed) -> asio::awaitable<void> {
      std::mt19937 rnd(seed);
      Fnv sum;
      std::vector<std::uint8_t> buf(100 * 1024);
      // Bytes read, in order, not yet summed: handed-over buffers stay held until summed.
      struct Piece {
        asio::const_buffer bytes;
        std::shared_ptr<const void> owner;
        std::vector<std::uint8_t> copy;
      };
      std::deque<Piece> held;
      auto letGo = [&](std::size_t keep) {
        while (held.size() > keep) {
          auto& p = held.front();
          if (p.owner) {
            sum.Add(static_cast<const std::uint8_t*>(p.bytes.data()), p.bytes.size());
          } else {
            sum.Add(p.copy.data(), p.copy.size());
          }
          held.pop_front();
        }
      };
      for (;;) {
        ErrorCode ec;
        const auto want = asio::buffer(buf.data(), 1 + rnd() % buf.size());
        if (rnd() % 2 == 0) {
          auto r = co_await s->ReadSomeOwned(want);
          ec = r.ec;
          d.got += r.bytes.size();
          d.ownedReads += r.owner != nullptr;
          const auto* b = static_cast<const std::uint8_t*>(r.bytes.data());
          if (r.owner) {
            held.push_back({r.bytes, std::move(r.owner), {}});
          } else if (r.bytes.size() > 0) {
            held.push_back({{}, nullptr, std::vector<std::uint8_t>(b, b + r.bytes.size())});
          }
        } else {
          auto [rec, n] = co_await s->ReadSome(want);
          ec = rec;
          d.got += n;
          if (n > 0) held.push_back({{}, nullptr, std::vector<std::uint8_t>(buf.data(), buf.data() + n)});
        }
        letGo(rnd() % 6);
        if (ec) {
          d.readEnd = ec;
          break;
        }
        if (rnd() % 8 == 0) co_await Sleep(std::chrono::milliseconds(rnd() % 4));
      }
      letGo(0);
      d.gotSum = sum.Sum();
      --running;
    };
    std::vector<std::shared_ptr<Stream>> cs(kStreams), ss(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = client->OpenStream();
      EXPECT_FALSE(ec);
      if (ec) co_return;
      cs[i] = s;
      running += 2;
      asio::co_spawn(ex, writer(s, up[i], 1000 + i), asio::detached);
      asio::co_spawn(ex, reader(s, down[i], 3000 + i), asio::detached);
    }
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = co_await server->AcceptStream();
      EXPECT_FALSE(ec);
      if (ec) co_return;
      ss[i] = s;
      running += 2;
      const int k = static_cast<int>(s->ID() / 2);  // client streams are 1, 3, 5, ...
      asio::co_spawn(ex, writer(s, down[k], 2000 + k), asio::detached);
      asio::co_spawn(ex, reader(s, up[k], 4000 + k), asio::detached);
    }
    co_await WaitFor([&] { return running == 0; });
    for (int i = 0; i < kStreams; ++i) {
      cs[i]->Close();
      ss[i]->Close();
    }
  });
  for (int i = 0; i < kStreams; ++i) {
    for (auto* d : {&up[i], &down[i]}) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(d->writeErr) << d->writeErr.message();
      EXPECT_EQ(d->readEnd, asio::error::eof);
      EXPECT_EQ(d->got, kEach);
      EXPECT_EQ(d->gotSum, d->sentSum);
    }
  }
  // The owned path was taken: some WriteOwned returned while its bytes were still queued.
  int handedOver = 0;
  for (int i = 0; i < kStreams; ++i) handedOver += up[i].handedOver + down[i].handedOver;
  EXPECT_GT(handedOver, 0);
  // And received buffers were handed over, not only copied out.
  int ownedReads = 0;
  for (int i = 0; i < kStreams; ++i) ownedReads += up[i].ownedReads + down[i].ownedReads;
  EXPECT_GT(ownedReads, 0);
}

TEST_F(SessionTest, SlowReaderStopsTheWriterAtTheWindowAndLosesNothing) {
  Start();
  constexpr std::uint32_t kTotal = 2 * 1024 * 1024;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [oec, cs] = client->OpenStream();
    bool written = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await SendGen(*cs, kTotal, 7));
      written = true;
      cs->CloseWrite();
    }, asio::detached);
    auto [aec, ss] = co_await server->AcceptStream();
    co_await WaitFor([&] { return cs->SendWindow() == 0; });  // the writer used up the window
    co_await WaitFor([&] { return ss->Buffered() == kInitialStreamWindow; });
    co_await Sleep(50ms);
    EXPECT_FALSE(written);
    EXPECT_EQ(ss->Buffered(), kInitialStreamWindow);

    Gen want(7);
    std::vector<std::uint8_t> buf(10000), expect(10000);
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await ss->ReadSome(asio::buffer(buf));
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
      want.Fill(expect.data(), n);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, expect.begin())) << "at " << total;
      total += n;
      EXPECT_LE(ss->Buffered() + ss->RecvWindow(), kInitialStreamWindow);
      if (total % 100000 < 10000) co_await Sleep(1ms);
    }
    EXPECT_EQ(total, kTotal);
    EXPECT_TRUE(written);
    ss->Close();
    cs->Close();
  });
}

TEST_F(SessionTest, ClosingWithUnreadBytesGivesTheirWindowBack) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    EXPECT_FALSE(co_await SendGen(*cs, kInitialStreamWindow, 3));  // the whole window
    auto [aec, ss] = co_await server->AcceptStream();
    co_await WaitFor([&] { return ss->Buffered() == kInitialStreamWindow; });
    EXPECT_EQ(cs->SendWindow(), 0u);
    // Closed without reading: the peer may send a window's worth again, and later bytes are
    // dropped with their credit too, so a writer that has not noticed yet never stalls.
    ss->Close();
    cs->SetWriteDeadline(cs->GetClock().Now() + 20s);
    EXPECT_FALSE(co_await SendGen(*cs, 3 * kInitialStreamWindow, 4));
    cs->Close();
  });
}

TEST_F(SessionTest, WindowGrowsForAFastReaderButNotBeyondTheMaximum) {
  Config big = Quiet();
  big.MaxStreamWindowSize = 1024 * 1024;
  Start(Quiet(), big);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [oec, cs] = client->OpenStream();
    asio::co_spawn(ex, [cs]() -> asio::awaitable<void> {
      co_await SendGen(*cs, 32 * 1024 * 1024, 1);
      cs->CloseWrite();
    }, asio::detached);
    auto [aec, ss] = co_await server->AcceptStream();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t most = 0;
    for (;;) {
      auto [ec, n] = co_await ss->ReadSome(asio::buffer(buf));
      if (ec) break;
      most = std::max(most, ss->Buffered() + ss->RecvWindow());
    }
    EXPECT_GT(most, kInitialStreamWindow);
    EXPECT_LE(most, big.MaxStreamWindowSize);
    ss->Close();
    cs->Close();
  });
}

TEST_F(SessionTest, GoAwayRefusesNewStreamsButKeepsOpenOnes) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    co_await WriteText(*cs, "a");
    auto [aec, ss] = co_await server->AcceptStream();
    server->GoAway();
    co_await WriteText(*ss, "b");  // sent after the GoAway frame
    char c;
    co_await ReadFull(*cs, asio::buffer(&c, 1));
    auto [ec, none] = client->OpenStream();
    EXPECT_EQ(ec, make_error_code(Errc::remote_go_away));
    EXPECT_FALSE(co_await WriteText(*cs, "c"));
    co_await ReadFull(*ss, asio::buffer(&c, 1));
    EXPECT_EQ(c, 'a');
    co_await ReadFull(*ss, asio::buffer(&c, 1));
    EXPECT_EQ(c, 'c');
    EXPECT_FALSE(client->IsClosed());
    cs->Close();
    ss->Close();
  });
}

TEST_F(SessionTest, CloseEndsBothSessionsAndEveryStream) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    co_await WriteText(*cs, "a");
    auto [aec, ss] = co_await server->AcceptStream();
    char c;
    co_await ReadFull(*ss, asio::buffer(&c, 1));
    client->Close();
    client->Close();  // idempotent
    auto [rec, n] = co_await cs->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(rec, make_error_code(Errc::session_shutdown));
    EXPECT_EQ(co_await WriteText(*cs, "x"), make_error_code(Errc::session_shutdown));
    EXPECT_EQ(std::get<0>(client->OpenStream()), make_error_code(Errc::session_shutdown));
    EXPECT_EQ(co_await client->Wait(), make_error_code(Errc::session_shutdown));
    co_await server->Wait();
    EXPECT_TRUE(server->IsClosed());
    auto [sec, sn] = co_await ss->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(sec, make_error_code(Errc::session_shutdown));
    auto [acc, none] = co_await server->AcceptStream();
    EXPECT_EQ(acc, make_error_code(Errc::session_shutdown));
  });
}

// A ping left unanswered for 500 ms ends a session here; both stay up for four times that
// while pinging each other every 10 ms, so every ping was answered in time.
TEST_F(SessionTest, PingsAreAnsweredAndKeepAliveKeepsTheSessionUp) {
  Config ka;
  ka.KeepAliveInterval = 10ms;
  ka.ConnectionWriteTimeout = 500ms;
  Start(ka, ka);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [ec, rtt] = co_await client->Ping();
    EXPECT_FALSE(ec);
    EXPECT_GT(rtt.count(), 0);
    co_await Sleep(2000ms);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
  });
}

// On the real clock (the default); RawPeerTest.DeadlinesEndAWaitingReadOrWriteOnTheSessionsClock
// tests deadlines closely on virtual time.
TEST_F(SessionTest, ReadDeadlineFailsAWaitingReadOnly) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [oec, cs] = client->OpenStream();
    co_await WriteText(*cs, "a");
    auto [aec, ss] = co_await server->AcceptStream();
    char c;
    co_await ReadFull(*ss, asio::buffer(&c, 1));
    ss->SetReadDeadline(ss->GetClock().Now() + 30ms);
    auto [ec, n] = co_await ss->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(ec, make_error_code(Errc::timeout));
    ss->SetReadDeadline(Clock::TimePoint::max());
    co_await WriteText(*cs, "b");
    auto [ec2, n2] = co_await ss->ReadSome(asio::buffer(&c, 1));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(c, 'b');
    cs->Close();
    ss->Close();
  });
}

// A connection that never completes a write or a read until it is closed.
class StalledStream final : public kav::Stream {
 public:
  explicit StalledStream(asio::any_io_executor ex) : wake_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::any_io_executor Executor() override { return wake_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
    co_await wake_.async_wait(kTuple);
    co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override {
    co_await wake_.async_wait(kTuple);
    co_return asio::error::operation_aborted;
  }
  void Close() override {
    closed = true;
    wake_.cancel();
  }
  bool closed = false;

 private:
  asio::steady_timer wake_;
};

// On virtual time: a connection write that hangs ends the session exactly at the limit,
// also when the session was closed while its last frames (GoAway) were being written.
TEST(SessionLimitsTest, AStuckConnectionWriteEndsTheSession) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed first" : "open");
    asio::io_context io;
    auto clock = std::make_shared<support::FakeClock>(io);
    auto conn = std::make_shared<StalledStream>(io.get_executor());
    Config cfg = Quiet();
    cfg.ConnectionWriteTimeout = 10s;
    cfg.Clock = clock;
    auto s = Session::Client(conn, cfg);
    auto [ec, st] = s->OpenStream();
    EXPECT_FALSE(ec);
    clock->Poll();  // the writer takes the SYN (and the first ping) and hangs
    if (closeFirst) s->Close();
    clock->Advance(10s - 1ms);
    EXPECT_EQ(s->IsClosed(), closeFirst);
    EXPECT_FALSE(conn->closed);
    clock->Advance(2ms);
    EXPECT_TRUE(s->IsClosed());
    EXPECT_EQ(s->Err(), make_error_code(closeFirst ? Errc::session_shutdown : Errc::connection_write_timeout));
    EXPECT_TRUE(conn->closed);
  }
}

// A peer that sends frames without end (frame i from make(i)) and never takes a write.
class FloodStream final : public kav::Stream {
 public:
  FloodStream(asio::any_io_executor ex, std::function<Header(std::uint32_t)> make)
      : wake_(ex, std::chrono::steady_clock::time_point::max()), make_(std::move(make)) {}
  asio::any_io_executor Executor() override { return wake_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    if (closed) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    auto* out = static_cast<std::uint8_t*>(b.data());
    std::size_t n = 0;
    while (n + kHeaderSize <= b.size()) {
      auto h = EncodeHeader(make_(next_++));
      std::memcpy(out + n, h.data(), kHeaderSize);
      n += kHeaderSize;
    }
    bytesRead += n;
    co_return std::tuple{ErrorCode{}, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override {
    co_await wake_.async_wait(kTuple);
    co_return asio::error::operation_aborted;
  }
  void Close() override {
    closed = true;
    wake_.cancel();
  }
  bool closed = false;
  std::size_t bytesRead = 0;

 private:
  asio::steady_timer wake_;
  std::function<Header(std::uint32_t)> make_;
  std::uint32_t next_ = 0;
};

// A peer that floods pings or new streams and reads none of our answers: the reader stops
// once 1024 answers wait, so the queue and what we read stay small.
TEST(SessionLimitsTest, FloodsOfPingsOrRefusedStreamsQueueABoundedNumberOfAnswers) {
  struct Case {
    const char* name;
    std::function<Header(std::uint32_t)> make;
  };
  const Case cases[] = {
      {"pings", [](std::uint32_t i) { return Header{.type = FrameType::Ping, .flags = kFlagSYN, .length = i}; }},
      {"streams", [](std::uint32_t i) {
         return Header{.type = FrameType::WindowUpdate, .flags = kFlagSYN, .streamID = 2 * i + 2};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = std::make_shared<FloodStream>(io.get_executor(), c.make);
    Config cfg = Quiet();
    cfg.AcceptStreams = false;
    cfg.ConnectionWriteTimeout = 10s;
    auto s = Session::Client(conn, cfg);
    io.run_for(200ms);
    EXPECT_FALSE(s->IsClosed());
    EXPECT_LE(s->QueuedBytes(), 1024u * kHeaderSize + kHeaderSize);
    // One read of the session's 64 KiB buffer, then nothing more.
    EXPECT_LE(conn->bytesRead, 64u * 1024);
    EXPECT_EQ(s->NumStreams(), 0u);
    s->Close();
    conn->Close();
    io.run_for(20ms);
  }
}

// A link that moves bytes at a fixed rate: every write goes below in 16 KiB pieces, each
// after the time the link needs for it. Reads pass straight through.
class SlowLink final : public kav::Stream {
 public:
  SlowLink(std::shared_ptr<kav::Stream> next, std::size_t bytesPerSecond)
      : next_(std::move(next)), rate_(bytesPerSecond) {}
  asio::any_io_executor Executor() override { return next_->Executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return next_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
    auto* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      const std::size_t n = std::min<std::size_t>(left, 16 * 1024);
      co_await Sleep(std::chrono::milliseconds(n * 1000 / rate_));
      if (auto ec = co_await next_->Write(asio::buffer(p, n))) co_return ec;
      p += n;
      left -= n;
    }
    co_return ErrorCode{};
  }
  void Close() override { next_->Close(); }

 private:
  std::shared_ptr<kav::Stream> next_;
  std::size_t rate_;
};

// Both directions saturated over a link that needs longer than the write limit for what
// the streams queue at once (256 KiB and more), but keeps moving: the limit counts progress,
// and keep-alive pings get through, so the session lives and every byte arrives.
TEST(SessionLimitsTest, ASlowLinkThatKeepsMovingKeepsTheSession) {
  asio::io_context io;
  auto [a, b] = SocketPair(io);
  Config cfg;
  cfg.ConnectionWriteTimeout = 2s;
  cfg.KeepAliveInterval = 200ms;
  constexpr std::size_t kRate = 128 * 1024;  // a 256 KiB batch would take 2 s
  auto client = Session::Client(std::make_shared<SlowLink>(std::make_shared<SocketStream>(std::move(a)), kRate), cfg);
  auto server = Session::Server(std::make_shared<SlowLink>(std::make_shared<SocketStream>(std::move(b)), kRate), cfg);
  constexpr std::uint32_t kEach = 512 * 1024;
  std::uint64_t up = 0, down = 0;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [oec, cs] = client->OpenStream();
    EXPECT_FALSE(oec);
    if (oec) co_return;
    int done = 0;
    asio::co_spawn(ex, [&, cs]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await SendGen(*cs, kEach, 1));
      cs->CloseWrite();
      ++done;
    }, asio::detached);
    auto [aec, ss] = co_await server->AcceptStream();
    EXPECT_FALSE(aec);
    if (aec) co_return;
    asio::co_spawn(ex, [&, ss]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await SendGen(*ss, kEach, 2));
      ss->CloseWrite();
      ++done;
    }, asio::detached);
    auto [gotUp, upEnd] = co_await ReadAll(*ss);
    auto [gotDown, downEnd] = co_await ReadAll(*cs);
    EXPECT_EQ(upEnd, asio::error::eof);
    EXPECT_EQ(downEnd, asio::error::eof);
    up = gotUp.size();
    down = gotDown.size();
    EXPECT_TRUE(gotUp == Gen(1).Bytes(kEach));
    EXPECT_TRUE(gotDown == Gen(2).Bytes(kEach));
    co_await WaitFor([&] { return done == 2; });
    EXPECT_FALSE(client->IsClosed()) << client->Err().message();
    EXPECT_FALSE(server->IsClosed()) << server->Err().message();
    client->Close();
    server->Close();
  });
  EXPECT_EQ(up, kEach);
  EXPECT_EQ(down, kEach);
}

// Our session against a raw socket that speaks frames by hand.
class RawPeerTest : public ::testing::Test {
 protected:
  void Start(bool ourClient, Config cfg = Quiet()) {
    auto [a, b] = SocketPair(io);
    auto conn = std::make_shared<SocketStream>(std::move(a));
    session = ourClient ? Session::Client(conn, cfg) : Session::Server(conn, cfg);
    raw.emplace(std::move(b));
  }
  void TearDown() override {
    if (session) session->Close();
    io.run_for(20ms);
  }
  static Config WithKeepAlive() {
    Config cfg;
    cfg.KeepAliveInterval = 30s;
    cfg.ConnectionWriteTimeout = 10s;
    return cfg;
  }
  // Our client session on a virtual clock, which the test advances; by default with the
  // default keep-alive (a ping every 30 s, 10 s limit).
  std::shared_ptr<support::FakeClock> StartOnVirtualTime(Config cfg = WithKeepAlive()) {
    auto clock = std::make_shared<support::FakeClock>(io);
    cfg.Clock = clock;
    Start(true, cfg);
    return clock;
  }
  // On virtual time real time still moves the sockets: these run io for a while.
  template <class Pred>
  bool RunUntil(Pred pred) {
    if (io.stopped()) io.restart();
    for (int i = 0; i < 2000 && !pred(); ++i) io.run_one_for(10ms);
    return pred();
  }
  void Settle() {
    if (io.stopped()) io.restart();
    io.run_for(20ms);
  }
  void PeerSends(Header h, std::string_view payload = {}) {
    RunCoro(io, [&]() -> asio::awaitable<void> { co_await Send(h, payload); });
    Settle();
  }
  Header PeerReads() {
    Header h;
    RunCoro(io, [&]() -> asio::awaitable<void> { h = co_await Next(); });
    return h;
  }
  asio::awaitable<void> Send(Header h, std::string_view payload = {}) {
    auto b = EncodeHeader(h);
    std::string out(b.begin(), b.end());
    out += payload;
    co_await asio::async_write(*raw, asio::buffer(out), kTuple);
  }
  // The next frame from our session, skipping its pings unless asked for them; version 0xff
  // when the connection ended.
  asio::awaitable<Header> Next(bool pings = false) {
    for (;;) {
      auto h = co_await nextFrame();
      if (pings || h.type != FrameType::Ping || h.flags != kFlagSYN) co_return h;
    }
  }
  asio::awaitable<Header> nextFrame() {
    HeaderBytes b;
    auto [ec, n] = co_await asio::async_read(*raw, asio::buffer(b), kTuple);
    Header h;
    if (ec) {
      h.version = 0xff;
      co_return h;
    }
    DecodeHeader(b, h);
    if (h.type == FrameType::Data && h.length > 0) {
      std::string skip(h.length, '\0');
      co_await asio::async_read(*raw, asio::buffer(skip), kTuple);
    }
    co_return h;
  }

  // Every frame from our session until the connection ends, and how it ended (eof for our
  // FIN, connection_reset for a reset).
  asio::awaitable<std::pair<std::vector<Header>, ErrorCode>> ReadToEnd() {
    std::vector<Header> frames;
    for (;;) {
      HeaderBytes b;
      auto [ec, n] = co_await asio::async_read(*raw, asio::buffer(b), kTuple);
      if (ec) co_return std::pair{std::move(frames), ec};
      Header h;
      DecodeHeader(b, h);
      if (h.type == FrameType::Data && h.length > 0) {
        std::string skip(h.length, '\0');
        auto [pec, pn] = co_await asio::async_read(*raw, asio::buffer(skip), kTuple);
        if (pec) co_return std::pair{std::move(frames), pec};
      }
      frames.push_back(h);
    }
  }
  static bool HasGoAway(const std::vector<Header>& frames, GoAwayCode code) {
    return std::ranges::any_of(frames, [&](const Header& h) {
      return h.type == FrameType::GoAway && h.length == static_cast<std::uint32_t>(code);
    });
  }

  asio::io_context io;
  std::shared_ptr<Session> session;
  std::optional<tcp::socket> raw;
};

constexpr Header Syn(std::uint32_t id) {
  return {.type = FrameType::WindowUpdate, .flags = kFlagSYN, .streamID = id};
}

TEST_F(RawPeerTest, EveryProtocolViolationEndsTheSessionWithGoAwayProtocolError) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
    Errc want;
  };
  const std::vector<Case> cases = {
      {"version", {{{.version = 1, .type = FrameType::Ping, .flags = kFlagSYN}, ""}}, Errc::invalid_version},
      {"type", {{{.type = FrameType{9}, .streamID = 1}, ""}}, Errc::invalid_msg_type},
      {"server id from client", {{Syn(2), ""}}, Errc::invalid_stream_id},
      {"ping on a stream", {{{.type = FrameType::Ping, .flags = kFlagSYN, .streamID = 1}, ""}}, Errc::invalid_stream_id},
      {"duplicate", {{Syn(1), ""}, {Syn(1), ""}}, Errc::duplicate_stream},
      {"window exceeded",
       {{Syn(1), ""}, {{.type = FrameType::Data, .streamID = 1, .length = kInitialStreamWindow + 1}, ""}},
       Errc::recv_window_exceeded},
      {"data after fin",
       {{Syn(1), ""}, {{.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = 1}, ""},
        {{.type = FrameType::Data, .streamID = 1, .length = 1}, "z"}},
       Errc::data_after_fin},
      {"window overflow",
       {{Syn(1), ""}, {{.type = FrameType::WindowUpdate, .streamID = 1, .length = 0xffffffffu}, ""}},
       Errc::send_window_overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(false);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      for (auto& [h, p] : c.frames) co_await Send(h, p);
      EXPECT_EQ(co_await session->Wait(), make_error_code(c.want));
      auto h = co_await Next();
      EXPECT_EQ(h.type, FrameType::GoAway);
      EXPECT_EQ(h.length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
      EXPECT_EQ((co_await Next()).version, 0xff);  // then the connection is closed
    });
    session.reset();
    raw.reset();
  }
}

TEST_F(RawPeerTest, GoAwayWithAnErrorEndsTheSession) {
  const std::pair<std::uint32_t, Errc> cases[] = {
      {1, Errc::remote_protocol_error}, {2, Errc::remote_internal_error}, {7, Errc::unexpected_go_away}};
  for (auto [code, want] : cases) {
    Start(true);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      co_await Send({.type = FrameType::GoAway, .length = code});
      EXPECT_EQ(co_await session->Wait(), make_error_code(want));
    });
    session.reset();
    raw.reset();
  }
}

// The peer's last frames (data, its FIN) may still wait unread in our socket when the session
// closes: the peer must still read our GoAway and then our FIN. Closing a socket with unread
// bytes answers with a reset instead, and the peer's kernel drops what the peer had not read
// yet, the GoAway among it. Here our writer is held up by a peer that does not read (a small
// send buffer on our side), so the frames the peer sends after our Close are sure to arrive
// before the connection could close; there are more of them than one read of ours takes.
TEST_F(RawPeerTest, CloseWithThePeersFramesUnreadEndsWithGoAwayAndFinNotAReset) {
  Start(true);
  auto& ours = static_cast<SocketStream&>(*session->Conn()).Socket();
  ours.set_option(asio::socket_base::send_buffer_size(4096));
  ours.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  auto [oec, s] = session->OpenStream();
  ASSERT_FALSE(oec);
  auto bulk = std::make_shared<std::vector<std::uint8_t>>(kInitialStreamWindow, 'b');
  asio::co_spawn(
      io, [s, bulk]() -> asio::awaitable<void> { co_await s->Write(asio::buffer(*bulk)); },
      asio::detached);
  Settle();
  ASSERT_GT(session->QueuedBytes(), 0u) << "our writer should wait for the peer to read";
  session->Close();
  std::string frames;
  const std::string chunk(8192, 'p');
  for (int i = 0; i < 12; ++i) {
    auto h = EncodeHeader({.type = FrameType::Data, .flags = i == 0 ? kFlagACK : std::uint16_t{0},
                           .streamID = 1, .length = static_cast<std::uint32_t>(chunk.size())});
    frames.append(h.begin(), h.end());
    frames += chunk;
  }
  auto fin = EncodeHeader({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = 1});
  frames.append(fin.begin(), fin.end());
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [wec, n] = co_await asio::async_write(*raw, asio::buffer(frames), kTuple);
    EXPECT_FALSE(wec) << wec.message();
  });
  Settle();
  // The peer reads now; our send buffer is widened again so that our bytes go through quickly.
  ours.set_option(asio::socket_base::send_buffer_size(1 << 20));
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [got, ec] = co_await ReadToEnd();
    EXPECT_TRUE(HasGoAway(got, GoAwayCode::Normal));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    raw->close();
    EXPECT_EQ(co_await session->Wait(), make_error_code(Errc::session_shutdown));
  });
}

// On virtual time: after a clean end our side ends first (GoAway, then our FIN), and the
// connection closes once the peer has ended its side too, or once the linger limit has passed
// if it never does. What the peer sends meanwhile (a new stream, data, a ping) opens nothing
// and gets no answer. A limit of zero, or a fault, closes without waiting for the peer.
TEST_F(RawPeerTest, AfterACleanEndTheConnectionClosesAtThePeersEndOrAtTheLingerLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
    bool fault;     // the peer's protocol violation ends the session, not our Close
    bool peerEnds;  // the peer ends its side after reading ours
  };
  const Case cases[] = {
      {"the peer ends its side", 2s, false, true},
      {"the peer never ends its side", 2s, false, false},
      {"no linger", 0ms, false, false},
      {"a fault", 2s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Quiet();
    cfg.LingerTimeout = c.linger;
    auto clock = StartOnVirtualTime(cfg);
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, [s = session, done]() -> asio::awaitable<void> {
      co_await s->Wait();
      *done = true;
    }, asio::detached);
    if (c.fault) {
      PeerSends({.version = 1, .type = FrameType::Ping, .flags = kFlagSYN});
    } else {
      session->Close();
    }
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto [got, ec] = co_await ReadToEnd();
      EXPECT_TRUE(HasGoAway(got, c.fault ? GoAwayCode::ProtocolError : GoAwayCode::Normal));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    });
    Settle();
    const bool lingers = !c.fault && c.linger > 0ms;
    EXPECT_EQ(*done, !lingers);
    if (!lingers) {
      session.reset();
      raw.reset();
      continue;
    }
    PeerSends(Syn(2));
    PeerSends({.type = FrameType::Data, .streamID = 2, .length = 3}, "abc");
    PeerSends({.type = FrameType::Ping, .flags = kFlagSYN, .length = 5});
    EXPECT_EQ(session->NumStreams(), 0u);
    EXPECT_EQ(session->QueuedBytes(), 0u);
    if (c.peerEnds) {
      ErrorCode sec;
      raw->shutdown(tcp::socket::shutdown_send, sec);
      EXPECT_FALSE(sec) << sec.message();
      EXPECT_TRUE(RunUntil([&] { return *done; }));
    } else {
      clock->Advance(c.linger - 1ms);
      Settle();
      EXPECT_FALSE(*done);
      clock->Advance(1ms);
      EXPECT_TRUE(RunUntil([&] { return *done; }));
    }
    EXPECT_EQ(session->Err(), make_error_code(Errc::session_shutdown));
    session.reset();
    raw.reset();
  }
}

TEST_F(RawPeerTest, StreamsBeyondTheBacklogOrAfterOurGoAwayAreReset) {
  Config cfg = Quiet();
  cfg.AcceptBacklog = 2;
  Start(false, cfg);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    co_await Send(Syn(1));
    co_await Send(Syn(3));
    co_await Send(Syn(5));
    auto h = co_await Next();
    EXPECT_EQ(h.streamID, 5u);
    EXPECT_EQ(h.flags, kFlagRST);
    auto [ec, s1] = co_await session->AcceptStream();
    EXPECT_EQ(s1->ID(), 1u);
    h = co_await Next();  // accepting acknowledges
    EXPECT_EQ(h.streamID, 1u);
    EXPECT_EQ(h.flags, kFlagACK);

    session->GoAway();
    h = co_await Next();
    EXPECT_EQ(h.type, FrameType::GoAway);
    EXPECT_EQ(h.length, 0u);
    co_await Send(Syn(7));
    h = co_await Next();
    EXPECT_EQ(h.streamID, 7u);
    EXPECT_EQ(h.flags, kFlagRST);
    EXPECT_FALSE(session->IsClosed());
  });
}

TEST_F(RawPeerTest, StreamsOfThePeerAreResetWhenWeAcceptNone) {
  Config cfg = Quiet();
  cfg.AcceptStreams = false;
  Start(true, cfg);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    co_await Send(Syn(2));
    co_await Send({.type = FrameType::Data, .streamID = 2, .length = 5}, "hello");
    auto h = co_await Next();
    EXPECT_EQ(h.streamID, 2u);
    EXPECT_EQ(h.flags, kFlagRST);
    EXPECT_EQ(session->NumStreams(), 0u);
    EXPECT_FALSE(session->IsClosed());
  });
}

TEST_F(RawPeerTest, GoAwayOfThePeerIsReportedAndTheSessionGoesOn) {
  Start(true);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<bool> seen;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { seen = co_await session->WaitRemoteGoAway(); },
                   asio::detached);
    co_await Sleep(5ms);
    EXPECT_FALSE(seen);
    co_await Send({.type = FrameType::GoAway, .length = 0});
    co_await WaitFor([&] { return seen.has_value(); });
    EXPECT_EQ(seen, true);
    EXPECT_TRUE(session->RemoteGoAway());
    EXPECT_FALSE(session->IsClosed());
    auto [ec, s] = session->OpenStream();
    EXPECT_EQ(ec, make_error_code(Errc::remote_go_away));
    // A session that ends without GoAway reports false.
    std::optional<bool> second;
    Start(true);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { second = co_await session->WaitRemoteGoAway(); },
                   asio::detached);
    session->Close();
    co_await WaitFor([&] { return second.has_value(); });
    EXPECT_EQ(second, false);
  });
}

// A data frame that carries FIN or RST and arrives while we close the stream: its bytes are
// dropped and credited back, and its flag still ends the stream (no reset after the close
// time limit, nothing left in the session).
TEST_F(RawPeerTest, FlagsOfADataFrameReadWhileTheStreamClosesAreKept) {
  for (std::uint16_t flag : {kFlagFIN, kFlagRST}) {
    SCOPED_TRACE(flag);
    Config cfg = Quiet();
    cfg.StreamCloseTimeout = 10s;
    Start(true, cfg);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto [ec, s] = session->OpenStream();
      co_await Next();  // SYN
      co_await Send({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = 1});
      // The header and the first bytes; the session waits for the rest of the payload.
      std::string payload(1000, 'p');
      co_await Send({.type = FrameType::Data, .flags = flag, .streamID = 1, .length = 1000},
                    std::string_view(payload).substr(0, 10));
      co_await Sleep(20ms);
      s->Close();
      auto h = co_await Next();
      EXPECT_EQ(h.flags, kFlagFIN);
      co_await asio::async_write(*raw, asio::buffer(payload.data() + 10, 990), kTuple);
      h = co_await Next();
      EXPECT_EQ(h.type, FrameType::WindowUpdate);
      EXPECT_EQ(h.flags, 0);
      EXPECT_EQ(h.length, 1000u);
      EXPECT_EQ(session->NumStreams(), 0u);
      EXPECT_FALSE(session->IsClosed());
    });
    session->Close();
    io.run_for(20ms);
    session.reset();
    raw.reset();
  }
}

// A backlog of small frames holds memory for their bytes only: after large frames were read
// (their buffers kept for reuse), thousands of 10-byte frames left unread on another stream
// must not each take one of those buffers. Every byte still arrives in order.
TEST_F(RawPeerTest, UnreadSmallFramesDoNotHoldLargeReceiveBuffers) {
  Start(true);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [ec1, big] = session->OpenStream();
    auto [ec3, small] = session->OpenStream();
    co_await Next();  // SYN 1
    co_await Next();  // SYN 3
    co_await Send({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = 1});
    co_await Send({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = 3});
    // 32 frames of 8 KiB, buffered before they are read, so each takes a receive buffer.
    constexpr std::size_t kLarge = 8 * 1024;
    for (int i = 0; i < 32; ++i) {
      co_await Send({.type = FrameType::Data, .streamID = 1, .length = kLarge}, std::string(kLarge, 'a' + i % 26));
    }
    co_await WaitFor([&] { return big->Buffered() == 32 * kLarge; });
    std::vector<std::uint8_t> buf(32 * kLarge);
    std::size_t got = 0;
    while (got < buf.size()) {
      auto [ec, n] = co_await big->ReadSome(asio::buffer(buf.data() + got, buf.size() - got));
      EXPECT_FALSE(ec);
      if (ec) co_return;
      got += n;
    }
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[31 * kLarge], 'a' + 31 % 26);

    constexpr int kSmall = 2000;
    std::string want;
    for (int i = 0; i < kSmall; ++i) {
      char piece[11];
      std::snprintf(piece, sizeof piece, "%010d", i);
      want += piece;
      co_await Send({.type = FrameType::Data, .streamID = 3, .length = 10}, std::string_view(piece, 10));
    }
    co_await WaitFor([&] { return small->Buffered() == want.size(); });
    // 20,000 bytes of payload; one 8 KiB buffer per frame would be 16 MiB, and even the 32
    // kept ones alone 256 KiB.
    EXPECT_LT(small->HeldBytes(), 64u * 1024) << "for " << small->Buffered() << " bytes";
    std::string read(want.size(), '\0');
    got = 0;
    while (got < read.size()) {
      auto [ec, n] = co_await small->ReadSome(asio::buffer(read.data() + got, read.size() - got));
      EXPECT_FALSE(ec);
      if (ec) co_return;
      got += n;
    }
    EXPECT_EQ(read, want);
  });
}

TEST_F(RawPeerTest, PingIsEchoedAndFramesForUnknownStreamsAreDropped) {
  Start(true);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    co_await Send({.type = FrameType::Data, .streamID = 40, .length = 5}, "hello");
    co_await Send({.type = FrameType::Ping, .flags = kFlagSYN, .length = 77});
    auto h = co_await Next();
    EXPECT_EQ(h.type, FrameType::Ping);
    EXPECT_EQ(h.flags, kFlagACK);
    EXPECT_EQ(h.length, 77u);
    EXPECT_FALSE(session->IsClosed());
  });
}

// On virtual time: a stream we open that the peer never acknowledges ends the session once
// StreamOpenTimeout has passed, not before; a stream we closed whose peer never closes its
// side is reset once StreamCloseTimeout has passed (bytes the peer sends meanwhile are dropped
// and credited back). The peer's ACK, or its FIN, in time lifts the limit.
TEST_F(RawPeerTest, StreamOpenAndCloseLimitsRunOnTheSessionsClock) {
  struct Case {
    const char* name;
    bool close;     // the close limit, else the open limit
    bool answered;  // the peer acknowledges the stream (closes its side) in time
  };
  const Case cases[] = {
      {"open, never acknowledged", false, false},
      {"open, acknowledged", false, true},
      {"closed, the peer never closes", true, false},
      {"closed, the peer closes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Quiet();
    cfg.StreamOpenTimeout = 75s;
    cfg.StreamCloseTimeout = 5min;
    auto clock = StartOnVirtualTime(cfg);
    const auto limit = c.close ? cfg.StreamCloseTimeout : cfg.StreamOpenTimeout;
    auto [ec, s] = session->OpenStream();
    ASSERT_FALSE(ec);
    auto h = PeerReads();
    EXPECT_EQ(h.flags, kFlagSYN);
    EXPECT_EQ(h.streamID, 1u);
    if (c.close || c.answered) PeerSends({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = 1});
    if (c.close) {
      s->Close();
      h = PeerReads();
      EXPECT_EQ(h.flags, kFlagFIN);
      PeerSends({.type = FrameType::Data, .streamID = 1, .length = 3}, "abc");
      h = PeerReads();
      EXPECT_EQ(h.type, FrameType::WindowUpdate);
      EXPECT_EQ(h.length, 3u);
      if (c.answered) PeerSends({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = 1});
    }
    const std::size_t streams = c.close && c.answered ? 0 : 1;
    clock->Advance(limit - 1ms);
    Settle();
    EXPECT_FALSE(session->IsClosed());
    EXPECT_EQ(session->NumStreams(), streams);
    clock->Advance(1ms);
    if (c.answered) {
      clock->Advance(limit);
      Settle();
      EXPECT_FALSE(session->IsClosed()) << session->Err().message();
      EXPECT_EQ(session->NumStreams(), streams);
      // Nothing went out meanwhile: the next frame answers a ping sent now.
      PeerSends({.type = FrameType::Ping, .flags = kFlagSYN, .length = 99});
      h = PeerReads();
      EXPECT_EQ(h.type, FrameType::Ping);
      EXPECT_EQ(h.flags, kFlagACK);
      EXPECT_EQ(h.length, 99u);
    } else if (c.close) {
      EXPECT_EQ(session->NumStreams(), 0u);
      h = PeerReads();
      EXPECT_EQ(h.flags, kFlagRST);
      EXPECT_EQ(h.streamID, 1u);
      EXPECT_FALSE(session->IsClosed());
    } else {
      EXPECT_TRUE(session->IsClosed());
      EXPECT_EQ(session->Err(), make_error_code(Errc::stream_open_timeout));
      h = PeerReads();
      EXPECT_EQ(h.type, FrameType::GoAway);
      EXPECT_EQ(h.length, static_cast<std::uint32_t>(GoAwayCode::Normal));
    }
    s.reset();
    session->Close();
    Settle();
    session.reset();
    raw.reset();
  }
}

// On virtual time: a read waiting for bytes, or a write waiting for the peer's window, fails
// with timeout once its deadline (a time of the session's clock) has passed, not before; one
// started after the deadline fails at once; a deadline moved while the operation waits counts
// from then; with no deadline it waits as long as the peer takes.
TEST_F(RawPeerTest, DeadlinesEndAWaitingReadOrWriteOnTheSessionsClock) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto clock = StartOnVirtualTime(Quiet());
    auto [oec, s] = session->OpenStream();
    ASSERT_FALSE(oec);
    EXPECT_EQ(PeerReads().flags, kFlagSYN);
    PeerSends({.type = FrameType::WindowUpdate, .flags = kFlagACK, .streamID = 1});
    std::vector<std::uint8_t> window(kInitialStreamWindow, 'w');
    if (write) {
      // Use up the window; the peer gives no credit back.
      std::optional<ErrorCode> filled;
      asio::co_spawn(io, s->Write(asio::buffer(window)), [&](std::exception_ptr, ErrorCode ec) { filled = ec; });
      RunCoro(io, [&]() -> asio::awaitable<void> {
        for (std::uint32_t got = 0; got < kInitialStreamWindow;) {
          auto h = co_await Next();
          if (h.version == 0xff) co_return;
          if (h.type == FrameType::Data) got += h.length;
        }
      });
      ASSERT_TRUE(RunUntil([&] { return filled.has_value(); }));
      EXPECT_FALSE(*filled);
      EXPECT_EQ(s->SendWindow(), 0u);
    }
    auto setDeadline = [&](Clock::TimePoint t) { write ? s->SetWriteDeadline(t) : s->SetReadDeadline(t); };
    const char one = 'x';
    char got = 0;
    std::optional<ErrorCode> result;
    auto start = [&] {
      result.reset();
      asio::co_spawn(io, [&]() -> asio::awaitable<ErrorCode> {
        if (write) co_return co_await s->Write(asio::buffer(&one, 1));
        auto [ec, n] = co_await s->ReadSome(asio::buffer(&got, 1));
        co_return ec;
      }, [&](std::exception_ptr, ErrorCode ec) { result = ec; });
      clock->Poll();
    };
    const auto timeout = make_error_code(Errc::timeout);

    setDeadline(clock->Now() + 5s);
    start();
    clock->Advance(5s - 1ms);
    EXPECT_FALSE(result);
    clock->Advance(1ms);
    EXPECT_EQ(result, timeout);

    start();  // past the deadline
    EXPECT_EQ(result, timeout);

    setDeadline(clock->Now() + 5s);
    start();
    clock->Advance(3s);
    setDeadline(clock->Now() + 5s);
    clock->Advance(5s - 1ms);
    EXPECT_FALSE(result);
    clock->Advance(1ms);
    EXPECT_EQ(result, timeout);

    setDeadline(Clock::TimePoint::max());
    start();
    clock->Advance(24h);
    EXPECT_FALSE(result);
    if (write) {
      PeerSends({.type = FrameType::WindowUpdate, .streamID = 1, .length = 1});
    } else {
      PeerSends({.type = FrameType::Data, .streamID = 1, .length = 1}, "z");
    }
    ASSERT_TRUE(RunUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result) << result->message();
    if (!write) {
      EXPECT_EQ(got, 'z');
    }
    s.reset();
    session->Close();
    Settle();
    session.reset();
    raw.reset();
  }
}

// On virtual time: pings go out every interval while the peer answers them; once it stops
// answering, the session ends when the unanswered ping's time limit passes, not before.
TEST_F(RawPeerTest, KeepAliveEndsTheSessionWhenPingsGoUnanswered) {
  auto clock = StartOnVirtualTime();
  bool answering = true;
  int pings = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto h = co_await Next(true);
      if (h.version == 0xff) co_return;
      if (h.type != FrameType::Ping || h.flags != kFlagSYN) continue;
      ++pings;
      if (answering) co_await Send({.type = FrameType::Ping, .flags = kFlagACK, .length = h.length});
    }
  }, asio::detached);
  // Real time runs the sockets; the session's timers move only with the virtual clock.
  auto runUntil = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) io.run_one_for(10ms);
    return pred();
  };
  ASSERT_TRUE(runUntil([&] { return pings == 1; }));  // the first ping measures the round trip
  io.run_for(20ms);
  // Each answered ping: the next one is due an interval later.
  for (int round = 2; round <= 3; ++round) {
    clock->Advance(30s);
    ASSERT_TRUE(runUntil([&] { return pings == round; }));
    io.run_for(20ms);  // the answer arrives
    EXPECT_FALSE(session->IsClosed()) << "round " << round;
  }
  answering = false;
  clock->Advance(30s);
  ASSERT_TRUE(runUntil([&] { return pings == 4; }));
  clock->Advance(10s - 1ms);
  io.run_for(20ms);
  EXPECT_FALSE(session->IsClosed());
  clock->Advance(2ms);
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(session->Err(), make_error_code(Errc::keepalive_timeout));
}

// On a slow link our ping waits behind what we wrote before it, and so does its answer: while
// the peer's bytes keep arriving the ping waits on past the limit; once nothing arrives for a
// whole limit, the session ends.
TEST_F(RawPeerTest, KeepAliveWaitsForALateAnswerWhileThePeersBytesKeepArriving) {
  auto clock = StartOnVirtualTime();
  std::vector<std::uint32_t> pings;  // ids of our keep-alive pings
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto h = co_await Next(true);
      if (h.version == 0xff) co_return;
      if (h.type == FrameType::Ping && h.flags == kFlagSYN) pings.push_back(h.length);
    }
  }, asio::detached);
  auto runUntil = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) io.run_one_for(10ms);
    return pred();
  };
  auto peerSends = [&](Header h) {
    RunCoro(io, [&]() -> asio::awaitable<void> { co_await Send(h); });
    io.run_for(20ms);
  };
  ASSERT_TRUE(runUntil([&] { return pings.size() == 1; }));
  peerSends({.type = FrameType::Ping, .flags = kFlagACK, .length = pings[0]});
  clock->Advance(30s);
  ASSERT_TRUE(runUntil([&] { return pings.size() == 2; }));
  // 35 s unanswered, with a frame of the peer every 5 s (a ping of its own), then the answer.
  for (int t = 5; t <= 30; t += 5) {
    clock->Advance(5s);
    peerSends({.type = FrameType::Ping, .flags = kFlagSYN, .length = 1000u + t});
    EXPECT_FALSE(session->IsClosed()) << t << " s after our ping";
  }
  clock->Advance(5s);
  peerSends({.type = FrameType::Ping, .flags = kFlagACK, .length = pings[1]});
  clock->Advance(20s);
  io.run_for(20ms);
  EXPECT_FALSE(session->IsClosed()) << "the late answer kept the session";
  // The next ping: the peer sends for 12 s, then nothing. The window that saw its last frame
  // (10 to 20 s after the ping) passes; the next one, empty, ends the session at 30 s.
  clock->Advance(10s);
  ASSERT_TRUE(runUntil([&] { return pings.size() == 3; }));
  clock->Advance(6s);
  peerSends({.type = FrameType::Ping, .flags = kFlagSYN, .length = 2000});
  clock->Advance(6s);
  peerSends({.type = FrameType::Ping, .flags = kFlagSYN, .length = 2001});
  clock->Advance(30s - 12s - 1ms);
  io.run_for(20ms);
  EXPECT_FALSE(session->IsClosed());
  clock->Advance(2ms);
  io.run_for(20ms);
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(session->Err(), make_error_code(Errc::keepalive_timeout));
}

}  // namespace
}  // namespace kav::yamux
