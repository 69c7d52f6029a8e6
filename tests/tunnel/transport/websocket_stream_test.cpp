// How WebSocketStream turns the reads of the layer below into its byte stream: many frames in
// one read, a frame split across reads, control frames among data frames; and its writes
// over TLS on loopback, with writers that reuse their buffers at once.

#include <deque>
#include <optional>
#include <set>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support.hpp"
#include "tunnel/transport/websocket.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;
using Bytes = std::vector<std::uint8_t>;

// A stream below the WebSocket that returns the scripted pieces one per ReadSome (no more
// than the reader asks; the rest of a piece comes next), then end of stream, and keeps what
// is written to it.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::deque<Bytes> pieces)
      : ex_(ex), pieces_(std::move(pieces)) {}
  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++reads;
    asked.push_back(buf.size());
    if (pieces_.empty()) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    auto& p = pieces_.front();
    auto n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) pieces_.pop_front();
    co_return std::tuple{ErrorCode{}, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    ++writes;
    if (closed) co_return ErrorCode(asio::error::operation_aborted);
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    written.insert(written.end(), p, p + buf.size());
    co_return ErrorCode{};
  }
  void Close() override { closed = true; }

  Bytes written;
  std::vector<std::size_t> asked;  // the size of each read's buffer
  int reads = 0;
  int writes = 0;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::deque<Bytes> pieces_;
};

// A stream below whose writes wait until Open, then keep what is written.
class GatedStream final : public Stream {
 public:
  explicit GatedStream(asio::any_io_executor ex) : ex_(ex), gate_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
    co_return std::tuple{ErrorCode(asio::error::eof), 0};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
  }
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override {
    while (!open_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    for (const auto& b : bufs) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
    }
    co_return ErrorCode{};
  }
  void Close() override {}
  void Open() {
    open_ = true;
    gate_.cancel();
  }

  Bytes written;

 private:
  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  bool open_ = false;
};

// One final frame (fin bit set), masked with a fixed key when masked.
Bytes Frame(ws::Opcode op, std::string_view payload, bool masked, bool fin = true) {
  const ws::MaskKey key{0x12, 0x9a, 0x3c, 0xf7};
  Bytes out;
  ws::AppendFrameHeader(out, op, payload.size(), masked ? &key : nullptr);
  if (!fin) out[0] &= 0x7f;
  auto at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (masked) ws::Mask(out.data() + at, payload.size(), key, 0);
  return out;
}

void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// The frames a peer sent, as written by the stream: opcode and unmasked payload.
std::vector<std::pair<ws::Opcode, std::string>> Sent(Bytes written, ws::Role peerRole) {
  ws::FrameReader r(peerRole);
  std::vector<std::pair<ws::Opcode, std::string>> out;
  std::size_t pos = 0;
  std::string data;
  while (pos < written.size()) {
    ws::FrameReader::Event ev;
    pos += r.Feed(std::span(written.data() + pos, written.size() - pos), ev);
    using Kind = ws::FrameReader::Event::Kind;
    std::string body(ev.data.begin(), ev.data.end());
    switch (ev.kind) {
      case Kind::Ping:
        out.emplace_back(ws::Opcode::Ping, body);
        break;
      case Kind::Pong:
        out.emplace_back(ws::Opcode::Pong, body);
        break;
      case Kind::Close:
        out.emplace_back(ws::Opcode::Close, body);
        break;
      case Kind::Data:
        out.emplace_back(ws::Opcode::Text, body);
        break;
      case Kind::Error:
        return out;
      case Kind::None:
        break;
    }
  }
  return out;
}

ws::Role Peer(ws::Role r) { return r == ws::Role::Client ? ws::Role::Server : ws::Role::Client; }

// Reads to end of stream with reads of at most step bytes; returns the data, the sizes of
// the reads and the error that ended them.
struct ReadResult {
  std::string data;
  std::vector<std::size_t> sizes;
  ErrorCode end;
};
asio::awaitable<ReadResult> ReadAll(Stream& s, std::size_t step) {
  ReadResult r;
  std::vector<char> buf(step);
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    if (ec) {
      r.end = ec;
      co_return r;
    }
    r.data.append(buf.data(), n);
    r.sizes.push_back(n);
  }
}

TEST(WebSocketStreamTest, ManySmallFramesInOneReadArriveWholeInOrderWithControlFramesBetween) {
  for (auto role : {ws::Role::Client, ws::Role::Server}) {
    const bool masked = role == ws::Role::Server;  // what the peer sends
    // Header-sized and payload-sized frames one after the other, as a server on common
    // libraries writes them, of every data kind, a ping and a pong among them, then a
    // close; frames after the close are never read.
    Bytes all;
    std::string want;
    bool inMessage = false;
    for (int i = 0; i < 200; ++i) {
      std::string payload(static_cast<std::size_t>(1 + (i * 37) % 130),
                          static_cast<char>('a' + i % 26));
      payload[0] = static_cast<char>(i);
      auto op = i % 3 == 0   ? ws::Opcode::Binary
                : i % 3 == 1 ? ws::Opcode::Text
                             : ws::Opcode::Continuation;
      const bool fin = i % 5 != 0;
      if (role == ws::Role::Server) {
        // A client's fragments come in order (a server refuses any other); a server's may
        // come in any order.
        if (inMessage) {
          op = ws::Opcode::Continuation;
        } else if (op == ws::Opcode::Continuation) {
          op = ws::Opcode::Binary;
        }
        inMessage = !fin;
      }
      Append(all, Frame(op, payload, masked, fin));
      want += payload;
      if (i == 50) Append(all, Frame(ws::Opcode::Ping, "are you there", masked));
      if (i == 120) Append(all, Frame(ws::Opcode::Pong, "unasked", masked));
    }
    Append(all, Frame(ws::Opcode::Close, "\x03\xe8", masked));
    Append(all, Frame(ws::Opcode::Binary, "after the close", masked));

    for (std::size_t step : {std::size_t{1}, std::size_t{13}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(testing::Message()
                   << (masked ? "server" : "client") << " role, reads of " << step);
      asio::io_context io;
      auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{all});
      auto ws = std::make_shared<WebSocketStream>(below, role);
      RunCoro(io, [&]() -> asio::awaitable<void> {
        auto r = co_await ReadAll(*ws, step);
        EXPECT_TRUE(r.data == want) << "read " << r.data.size() << " bytes of " << want.size();
        EXPECT_EQ(r.end, asio::error::eof) << r.end.message();
        if (step == 64 * 1024) {
          // The caller's buffer is filled from all the frames that arrived, the ping's among
          // them, in one call.
          EXPECT_EQ(r.sizes, std::vector<std::size_t>{want.size()});
        }
        EXPECT_EQ(below->reads, 1);
        co_await Sleep(std::chrono::milliseconds(1));  // the answers go out from their task
      });
      io.restart();
      io.run_for(std::chrono::milliseconds(100));
      auto sent = Sent(below->written, Peer(role));
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0], std::pair(ws::Opcode::Pong, std::string("are you there")));
      EXPECT_EQ(sent[1], std::pair(ws::Opcode::Close, std::string("\x03\xe8")));
    }
  }
}

TEST(WebSocketStreamTest, AProtocolViolationAfterDataFailsTheStreamAfterThatData) {
  asio::io_context io;
  Bytes all = Frame(ws::Opcode::Text, "kept", false);
  Append(all, Frame(ws::Opcode::Binary, "masked", true));  // not allowed from a server
  auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{all});
  auto ws = std::make_shared<WebSocketStream>(below, ws::Role::Client);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto r = co_await ReadAll(*ws, 1024);
    EXPECT_EQ(r.data, "kept");
    EXPECT_EQ(r.end, boost::system::errc::make_error_code(boost::system::errc::protocol_error));
  });
}

TEST(WebSocketStreamTest, WritePingsSendsNumberedPingsInOneWrite) {
  for (auto role : {ws::Role::Client, ws::Role::Server}) {
    SCOPED_TRACE(role == ws::Role::Client ? "client" : "server");
    asio::io_context io;
    auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{});
    auto ws = std::make_shared<WebSocketStream>(below, role);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await ws->WritePings(0xfffffffe, 3));  // the count wraps around
    });
    EXPECT_EQ(below->writes, 1);
    // Masked from a client (the peer's reader refuses anything else), unmasked from a server.
    EXPECT_EQ(below->written.size(), 3u * (role == ws::Role::Client ? 10 : 6));
    auto sent = Sent(below->written, Peer(role));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::pair(ws::Opcode::Ping, std::string("\xff\xff\xff\xfe", 4)));
    EXPECT_EQ(sent[1], std::pair(ws::Opcode::Ping, std::string("\xff\xff\xff\xff", 4)));
    EXPECT_EQ(sent[2], std::pair(ws::Opcode::Ping, std::string("\0\0\0\0", 4)));
  }
}

// Every client frame has a mask key of its own, also across the batches in which the keys
// are drawn, and the peer unmasks each payload intact.
TEST(WebSocketStreamTest, EachClientFrameHasAFreshMaskKey) {
  asio::io_context io;
  auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{});
  auto ws = std::make_shared<WebSocketStream>(below, ws::Role::Client);
  constexpr int kFrames = 1000;  // several batches of keys
  RunCoro(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto payload = fmt::format("frame{:03}", i % 1000);
      EXPECT_FALSE(co_await ws->Write(asio::buffer(payload)));
    }
  });
  constexpr std::size_t kFrameSize = 2 + 4 + 8;  // short header, key, payload
  ASSERT_EQ(below->written.size(), kFrames * kFrameSize);
  std::set<std::uint32_t> keys;
  for (int i = 0; i < kFrames; ++i) {
    const auto* key = below->written.data() + i * kFrameSize + 2;
    keys.insert(std::uint32_t{key[0]} << 24 | std::uint32_t{key[1]} << 16 | std::uint32_t{key[2]} << 8 | key[3]);
  }
  // Random 32-bit keys: one repeat among a thousand comes about once in 9,000 runs, two
  // practically never.
  EXPECT_GE(keys.size(), kFrames - 1u);
  auto sent = Sent(below->written, ws::Role::Server);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(sent[i].second, fmt::format("frame{:03}", i % 1000));
}

// The options: the data frames' opcode, and whether Close sends close 1000 before it closes
// the layer below or drops the connection at once (as Abort always does).
TEST(WebSocketStreamTest, OptionsSetTheDataOpcodeAndTheClosingHandshake) {
  struct Case {
    const char* name;
    WebSocketOptions opt;
    bool abort;  // Abort instead of Close
    std::uint8_t firstByte;
    bool closeFrame;
  } cases[] = {
      {"defaults", {}, false, 0x81, true},
      {"binary", {.dataOpcode = ws::Opcode::Binary}, false, 0x82, true},
      {"no handshake", {.dataOpcode = ws::Opcode::Binary, .closeHandshake = false}, false, 0x82, false},
      {"abort", {}, true, 0x81, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{});
    auto ws = std::make_shared<WebSocketStream>(below, ws::Role::Server, std::string{}, c.opt);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      std::string data = "data";
      EXPECT_FALSE(co_await ws->Write(asio::buffer(data)));
      if (c.abort) {
        ws->Abort();
      } else {
        ws->Close();
      }
      EXPECT_EQ(co_await ws->Write(asio::buffer(data)), asio::error::operation_aborted);
      co_await Sleep(std::chrono::milliseconds(1));
    });
    ASSERT_FALSE(below->written.empty());
    EXPECT_EQ(below->written[0], c.firstByte);
    auto sent = Sent(below->written, ws::Role::Client);
    std::vector<std::pair<ws::Opcode, std::string>> want{{ws::Opcode::Text, "data"}};
    if (c.closeFrame) want.emplace_back(ws::Opcode::Close, "\x03\xe8");
    EXPECT_EQ(sent, want);
    EXPECT_TRUE(below->closed);
  }
}

// CloseWrite is the first half of the closing handshake: our close frame goes out and
// nothing after it (no data, no answer to a ping, no second close when the peer's close
// arrives), while the peer's data is still read up to its close frame. The connection below
// stays open until Close; without the closing handshake there is no half-close.
TEST(WebSocketStreamTest, CloseWriteSendsCloseAndKeepsReadingUntilThePeersClose) {
  for (auto role : {ws::Role::Client, ws::Role::Server}) {
    SCOPED_TRACE(role == ws::Role::Client ? "client" : "server");
    const bool masked = role == ws::Role::Server;  // what the peer sends
    Bytes peer;
    Append(peer, Frame(ws::Opcode::Binary, "still ", masked));
    Append(peer, Frame(ws::Opcode::Ping, "there?", masked));
    Append(peer, Frame(ws::Opcode::Binary, "coming", masked));
    Append(peer, Frame(ws::Opcode::Close, "\x03\xe8", masked));
    asio::io_context io;
    auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{peer});
    auto ws = std::make_shared<WebSocketStream>(below, role);
    ReadResult got;
    RunCoro(io, [&]() -> asio::awaitable<void> {
      std::string data = "last";
      EXPECT_FALSE(co_await ws->Write(asio::buffer(data)));
      EXPECT_FALSE(ws->CloseWrite());
      EXPECT_FALSE(ws->CloseWrite());  // once is enough
      EXPECT_EQ(co_await ws->Write(asio::buffer(data)), asio::error::shut_down);
      EXPECT_EQ(co_await ws->Ping("p"), asio::error::shut_down);
      got = co_await ReadAll(*ws, 64);
      co_await Sleep(std::chrono::milliseconds(5));
      EXPECT_FALSE(below->closed);
      ws->Close();
      co_await Sleep(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(got.data, "still coming");
    EXPECT_EQ(got.end, asio::error::eof);
    std::vector<std::pair<ws::Opcode, std::string>> want{{ws::Opcode::Text, "last"}, {ws::Opcode::Close, "\x03\xe8"}};
    EXPECT_EQ(Sent(below->written, Peer(role)), want);
    EXPECT_TRUE(below->closed);
  }
  asio::io_context io;
  auto below = std::make_shared<ScriptedStream>(io.get_executor(), std::deque<Bytes>{});
  auto noHandshake = std::make_shared<WebSocketStream>(below, ws::Role::Server, std::string{},
                                                       WebSocketOptions{.closeHandshake = false});
  EXPECT_EQ(noHandshake->CloseWrite(), asio::error::operation_not_supported);
}

// A write that waits its turn behind a write in progress when CloseWrite comes does not go
// out after the close frame.
TEST(WebSocketStreamTest, AWriteQueuedBeforeCloseWriteDoesNotFollowTheCloseFrame) {
  asio::io_context io;
  auto below = std::make_shared<GatedStream>(io.get_executor());
  auto ws = std::make_shared<WebSocketStream>(below, ws::Role::Server);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string first = "first", second = "second";
    std::optional<ErrorCode> firstDone, secondDone;
    asio::co_spawn(ex, ws->Write(asio::buffer(first)), [&](std::exception_ptr, ErrorCode ec) { firstDone = ec; });
    co_await Sleep(std::chrono::milliseconds(2));  // the first write is held below
    asio::co_spawn(ex, ws->Write(asio::buffer(second)), [&](std::exception_ptr, ErrorCode ec) { secondDone = ec; });
    co_await Sleep(std::chrono::milliseconds(2));  // the second waits for its turn
    EXPECT_FALSE(ws->CloseWrite());
    below->Open();
    while (!firstDone || !secondDone) co_await Sleep(std::chrono::milliseconds(1));
    co_await Sleep(std::chrono::milliseconds(2));
    EXPECT_FALSE(*firstDone);
    EXPECT_EQ(*secondDone, asio::error::shut_down);
  });
  std::vector<std::pair<ws::Opcode, std::string>> want{{ws::Opcode::Text, "first"}, {ws::Opcode::Close, "\x03\xe8"}};
  EXPECT_EQ(Sent(below->written, ws::Role::Client), want);
}

TEST(WebSocketStreamTest, FrameSplitAtEveryByteOfItsHeader) {
  // Payloads in each length form: 7-bit, 16-bit, 64-bit (large enough to be read straight
  // into the caller's buffer once its header is known).
  for (std::size_t len : {std::size_t{5}, std::size_t{300}, std::size_t{70000}}) {
    for (auto role : {ws::Role::Client, ws::Role::Server}) {
      const bool masked = role == ws::Role::Server;
      std::string payload(len, '\0');
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
      Bytes frame = Frame(ws::Opcode::Binary, payload, masked);
      const std::size_t head = frame.size() - len;
      for (std::size_t cut = 1; cut <= head; ++cut) {
        for (std::size_t step : {std::size_t{100}, std::size_t{64 * 1024}}) {
          SCOPED_TRACE(testing::Message() << "length " << len << (masked ? " masked" : "")
                                          << ", cut at " << cut << ", reads of " << step);
          // The header's first bytes alone, then the rest of the frame with the next one.
          Bytes rest(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end());
          Append(rest, Frame(ws::Opcode::Text, "next", masked));
          asio::io_context io;
          auto below = std::make_shared<ScriptedStream>(
              io.get_executor(),
              std::deque<Bytes>{
                  Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)), rest});
          auto ws = std::make_shared<WebSocketStream>(below, role);
          RunCoro(io, [&]() -> asio::awaitable<void> {
            auto r = co_await ReadAll(*ws, step);
            EXPECT_TRUE(r.data == payload + "next");
            EXPECT_EQ(r.end, asio::error::eof);
          });
        }
      }
    }
  }
}

// A streaming peer's large frames go straight into the caller's buffer: after one has, the
// next read below asks for a header's worth only (so that the next payload can go straight
// too), and small frames are read many at a time again.
TEST(WebSocketStreamTest, AfterALargeFrameReadStraightOnlyTheNextHeaderIsReadAlone) {
  const std::string big1(20000, 'a'), big2(30000, 'b');
  Bytes small;
  std::string smallText;
  for (int i = 0; i < 40; ++i) {
    Append(small, Frame(ws::Opcode::Text, "0123456789", false));
    smallText += "0123456789";
  }
  auto head = [](std::size_t len) {
    Bytes f = Frame(ws::Opcode::Text, std::string(len, 'x'), false);
    f.resize(f.size() - len);
    return f;
  };
  asio::io_context io;
  auto below = std::make_shared<ScriptedStream>(
      io.get_executor(), std::deque<Bytes>{head(big1.size()), Bytes(big1.begin(), big1.end()),
                                           head(big2.size()), Bytes(big2.begin(), big2.end()), small});
  auto ws = std::make_shared<WebSocketStream>(below, ws::Role::Client);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto r = co_await ReadAll(*ws, 64 * 1024);
    EXPECT_TRUE(r.data == big1 + big2 + smallText);
    EXPECT_EQ(r.end, asio::error::eof);
  });
  // The first header with a full read; each payload straight (its own size); the header after
  // each payload alone; then the small frames, the rest of them in one full read.
  ASSERT_GE(below->asked.size(), 6u);
  EXPECT_EQ(below->asked[1], big1.size());
  EXPECT_LE(below->asked[2], ws::kMaxHeaderSize);
  EXPECT_EQ(below->asked[3], big2.size());
  EXPECT_LE(below->asked[4], ws::kMaxHeaderSize);
  EXPECT_GE(below->asked[5], 16u * 1024);
}

// The sizes of the writes: around frame, record and buffer limits.
std::vector<std::size_t> WriteSizes(std::uint32_t seed, int count) {
  const std::size_t sizes[] = {1,     12,    125,   126, 1000, 16 * 1024 - 5, 16 * 1024 + 3,
                               65535, 65536, 200000};
  std::mt19937 rng(seed);
  std::vector<std::size_t> out;
  for (int i = 0; i < count; ++i) out.push_back(sizes[rng() % std::size(sizes)]);
  return out;
}

// Writes messages of the given sizes from one buffer whose written bytes it overwrites with
// fresh random ones as soon as each Write (or WriteV of several pieces of it) completes, so
// a layer that still used the caller's bytes after completing would send the wrong ones.
// Returns the hash and count of the bytes written.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> WriteReusing(
    Stream& s, std::uint64_t seed, std::vector<std::size_t> sizes) {
  std::vector<std::uint8_t> buf(300000);
  std::uint64_t x = seed | 1;
  auto refill = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = static_cast<std::uint8_t>(x >> 24);
    }
  };
  refill(buf.size());
  std::uint64_t hash = kFnvStart, total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n = sizes[i];
    ErrorCode ec;
    if (i % 2 == 0) {
      ec = co_await s.Write(asio::buffer(buf.data(), n));
    } else {
      // A header-sized piece, the middle, a tiny tail.
      const std::size_t a = std::min<std::size_t>(n, 12),
                        c = n > a ? std::min<std::size_t>(n - a, 3) : 0;
      const asio::const_buffer parts[] = {asio::buffer(buf.data(), a),
                                          asio::buffer(buf.data() + a, n - a - c),
                                          asio::buffer(buf.data() + n - c, c)};
      ec = co_await s.WriteV(parts);
    }
    if (ec) {
      ADD_FAILURE() << ec.message();
      break;
    }
    hash = Fnv(hash, buf.data(), n);
    total += n;
    refill(n);
  }
  co_return std::pair{hash, total};
}

// A TLS connection over loopback TCP: both ends, after both handshakes.
class TLSPair {
 public:
  TLSPair() {
    ca_ = pki_.CA("Test CA");
    std::tie(cert_, key_) = pki_.Leaf("Test CA", "tunnel.test", "DNS:tunnel.test");
  }
  asio::awaitable<std::pair<StreamPtr, StreamPtr>> Connect() {
    auto ex = co_await asio::this_coro::executor;
    auto tls = NewClientTLSConfig("", "", ca_, "tunnel.test");
    EXPECT_TRUE(tls);
    if (!tls) co_return std::pair<StreamPtr, StreamPtr>{};
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket cs(ex);
    co_await cs.async_connect(acc.local_endpoint(), kTuple);
    auto [aec, ss] = co_await acc.async_accept(kTuple);
    EXPECT_FALSE(aec);
    using namespace asio::experimental::awaitable_operators;
    auto [client, server] = co_await (TLSClientHandshake(std::move(cs), *tls) &&
                                      TLSServerHandshake(std::move(ss), ServerTLS(cert_, key_)));
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return std::pair<StreamPtr, StreamPtr>{};
    co_return std::pair{*client, *server};
  }

 private:
  TempDir dir_;
  TestPKI pki_{dir_};
  std::string ca_, cert_, key_;
};

// Records already received are decrypted by one read: a peer that sends a tiny record per
// frame costs one read for all that arrived together.
TEST(WebSocketStreamTest, OneTLSReadTakesEveryRecordAlreadyReceived) {
  asio::io_context io;
  TLSPair pair;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await pair.Connect();
    if (!client) co_return;
    std::string want;
    for (int i = 0; i < 200; ++i) {
      std::string record = "record " + std::to_string(i) + ";";
      EXPECT_FALSE(co_await server->Write(asio::buffer(record)));  // a record of its own
      want += record;
    }
    // On loopback the records are in the client's socket once the writes completed.
    std::string got;
    int reads = 0;
    std::vector<char> buf(64 * 1024);
    while (got.size() < want.size()) {
      auto [ec, n] = co_await client->ReadSome(asio::buffer(buf));
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      got.append(buf.data(), n);
      ++reads;
    }
    EXPECT_EQ(got, want);
    // The socket's first read may hold only part of them (it takes at most a record's size
    // of ciphertext at a time), never one record per read.
    EXPECT_LE(reads, 20);
    client->Close();
    server->Close();
  });
}

// TLS writes and reads that find the socket ready complete without waiting, yet other work on
// the executor still gets its turn while a loop keeps the stream busy (a flood of pings from a
// server, answered by a loop of writes, must not starve the tunnel's own frames).
TEST(WebSocketStreamTest, BusyTLSStreamLetsOtherWorkRun) {
  asio::io_context io;
  TLSPair pair;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await pair.Connect();
    if (!client) co_return;
    bool ran = false;
    int writesBefore = -1, readsBefore = -1;
    asio::post(io, [&] { ran = true; });
    std::string msg(100, 'w');
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(co_await client->Write(asio::buffer(msg)));
      if (ran && writesBefore < 0) writesBefore = i + 1;
    }
    EXPECT_GE(writesBefore, 0) << "the posted work waited for the whole write loop";
    EXPECT_LE(writesBefore, 32);
    // Every record is in the server's socket now; read them a few bytes at a time.
    ran = false;
    asio::post(io, [&] { ran = true; });
    std::string got;
    for (int i = 0; got.size() < 200 * msg.size(); ++i) {
      char buf[50];
      auto [ec, n] = co_await server->ReadSome(asio::buffer(buf));
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      got.append(buf, n);
      if (ran && readsBefore < 0) readsBefore = i + 1;
    }
    EXPECT_EQ(got, [&] { std::string all; for (int i = 0; i < 200; ++i) all += msg; return all; }());
    EXPECT_GE(readsBefore, 0) << "the posted work waited for the whole read loop";
    EXPECT_LE(readsBefore, 32);
    client->Close();
    server->Close();
  });
}

TEST(WebSocketStreamTest, WritersReusingTheirBuffersOverTLSOnLoopbackInBothDirections) {
  asio::io_context io;
  TLSPair pair;
  constexpr int kWrites = 300;
  RunCoro(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [clientTLS, serverTLS] = co_await pair.Connect();
        if (!clientTLS) co_return;
        auto client = std::make_shared<WebSocketStream>(clientTLS, ws::Role::Client);
        auto server = std::make_shared<WebSocketStream>(serverTLS, ws::Role::Server);
        // Each side writes while the other reads, both directions at once; the reader knows
        // the total from the sizes, the content only by its hash.
        auto direction = [&](Stream& from, Stream& to,
                             std::uint32_t seed) -> asio::awaitable<bool> {
          auto sizes = WriteSizes(seed, kWrites);
          std::uint64_t total = 0;
          for (auto n : sizes) total += n;
          auto [sent, got] = co_await (WriteReusing(from, seed, sizes) && ReadCounting(to, total));
          EXPECT_EQ(sent.second, got.second);
          EXPECT_EQ(sent.first, got.first) << "the bytes read differ from the bytes written";
          co_return sent == got;
        };
        auto [up, down] =
            co_await (direction(*client, *server, 1) && direction(*server, *client, 2));
        EXPECT_TRUE(up);
        EXPECT_TRUE(down);
        client->Close();
        server->Close();
      },
      std::chrono::seconds(600));
}

}  // namespace
}  // namespace kav::tunnel::transport
