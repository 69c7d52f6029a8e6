// The tunnel server's WebSocket layer as the sandbox sets it up (the transport's
// WebSocketStream in the server role, binary data frames, Close without a closing
// handshake) over an in-memory connection, fed raw client frames.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tunnel/io/memory_stream.hpp"
#include "tunnel/transport/websocket.hpp"
#include "tunnel_client.hpp"

namespace kav::sandbox {
namespace {

namespace t = kav::testing;
using tunnel::transport::WebSocketOptions;
using tunnel::transport::WebSocketStream;
namespace ws = tunnel::transport::ws;

// Opcodes 3 and 0xb are left out on purpose: the malformed-frame cases use them as opcodes the
// server must not know.
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// A client frame: masked with a fixed key. lengthForm forces the 16-bit (126) or 64-bit (127)
// length form whatever the length.
std::string ClientFrame(std::uint8_t opcode, bool fin, std::string_view payload,
                        bool masked = true, std::uint8_t rsv = 0, int lengthForm = 0) {
  std::string f;
  // First byte: FIN in bit 7, rsv in bits 4 to 6 (rsv 4 sets 0x40), opcode in the low nibble.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  std::uint8_t m = masked ? 0x80 : 0;
  // The shortest length form is used unless lengthForm forces one. A 1-byte payload forced to 126
  // becomes 0xFE 0x00 0x01, and a 70000-byte payload exceeds 0xffff and takes the eight-byte
  // big-endian form.
  if (lengthForm == 0 && payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (lengthForm != 127 && payload.size() <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  // Masking XORs payload byte i with key[i % 4]; unmasked frames copy the payload as is.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return f;
}

struct Pair {
  StreamPtr client;
  std::shared_ptr<WebSocketStream> server;
};

// The in-memory pair buffers 1 MiB per direction. The server end gets any leftover bytes as input
// already received, sends binary frames, and closes without waiting for a close reply.
Pair MakePair(asio::io_context& io, std::string leftover = {}) {
  auto [c, s] = tunnel::io::MemoryStreamPair(io.get_executor(), 1 << 20);
  return {c, std::make_shared<WebSocketStream>(
                 s, ws::Role::Server, std::move(leftover),
                 WebSocketOptions{.dataOpcode = ws::Opcode::Binary, .closeHandshake = false})};
}

TEST(SandboxWebSocket, JoinsDataFramesOfAnyTypeAndAnswersPings) {
  asio::io_context io;
  // The first frame arrives with the upgrade request's leftover bytes.
  std::string first = ClientFrame(kText, false, "ab\xff\xfe");  // not UTF-8: still taken
  auto p = MakePair(io, first);
  std::string big(70000, 'z');
  t::RunTest(io, [&]() -> asio::awaitable<void> {
    // The ping sits between the two fragments of the text message, so control frames must be
    // answered mid-message. The empty binary frame adds nothing, and the 70000-byte one uses the
    // 64-bit length form.
    std::string frames = ClientFrame(kPing, true, "p1") + ClientFrame(kContinuation, true, "cd") +
                         ClientFrame(kBinary, true, "") + ClientFrame(kBinary, true, big);
    co_await p.client->Write(asio::buffer(frames));
    // 4 bytes from the leftover fragment plus 2 from the continuation, then the large payload.
    std::string got = co_await t::ReadN(*p.server, 6 + big.size());
    EXPECT_TRUE(got == "ab\xff\xfe" "cd" + big);
    // The pong, then a server frame: unmasked, final, binary.
    std::string pong = co_await t::ReadN(*p.client, 4);
    // 0x8a is FIN plus the pong opcode, followed by the unmasked ping payload echoed back.
    EXPECT_EQ(pong, std::string("\x8a\x02p1", 4));
    std::string data = "xyz";
    co_await p.server->Write(asio::buffer(data));
    std::string frame = co_await t::ReadN(*p.client, 5);
    EXPECT_EQ(frame, std::string("\x82\x03xyz", 5));
  });
}

TEST(SandboxWebSocket, CloseFrameEndsTheStreamWithAnEcho) {
  asio::io_context io;
  auto p = MakePair(io);
  t::RunTest(io, [&]() -> asio::awaitable<void> {
    // The close payload 0x03e8 is status 1000, which the server echoes back before ending the
    // stream.
    std::string frames = ClientFrame(kBinary, true, "last") + ClientFrame(kClose, true, "\x03\xe8");
    co_await p.client->Write(asio::buffer(frames));
    std::string got = co_await t::ReadAll(*p.server);
    EXPECT_EQ(got, "last");
    std::string echo = co_await t::ReadAll(*p.client);  // close frame, then the end
    EXPECT_EQ(echo, std::string("\x88\x02\x03\xe8", 4));
  });
}

// The sandbox drops a session the way a broken network would: Close sends no close frame.
TEST(SandboxWebSocket, CloseDropsTheConnectionWithoutAHandshake) {
  asio::io_context io;
  auto p = MakePair(io);
  t::RunTest(io, [&]() -> asio::awaitable<void> {
    std::string data = "before";
    co_await p.server->Write(asio::buffer(data));
    // Close ends the stream at once: the client sees only the earlier data frame, and a later
    // Write fails with operation_aborted.
    p.server->Close();
    std::string got = co_await t::ReadAll(*p.client);
    EXPECT_EQ(got, std::string("\x82\x06") + "before");
    auto ec = co_await p.server->Write(asio::buffer(data));
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
}

// Each case gets its own io_context and pair. The server read must end in protocol_error, and the
// client must receive a close frame with status 0x03ea (1002) and then the end of the stream.
TEST(SandboxWebSocket, MalformedClientFramesAreRefusedWithStatus1002) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"unmasked", ClientFrame(kBinary, true, "x", false)},
      {"reserved bit", ClientFrame(kBinary, true, "x", true, 4)},
      {"continuation first", ClientFrame(kContinuation, true, "x")},
      {"new message inside a fragmented one",
       ClientFrame(kText, false, "x") + ClientFrame(kBinary, true, "y")},
      {"fragmented ping", ClientFrame(kPing, false, "x")},
      {"long ping", ClientFrame(kPing, true, std::string(126, 'x'))},
      {"unknown opcode", ClientFrame(3, true, "x")},
      {"unknown control opcode", ClientFrame(0xb, true, "x")},
      {"16-bit length form for 1 byte", ClientFrame(kBinary, true, "x", true, 0, 126)},
      {"64-bit length form for 200 bytes", ClientFrame(kBinary, true, std::string(200, 'x'), true, 0, 127)},
      {"close payload of one byte", ClientFrame(kClose, true, "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto p = MakePair(io);
    t::RunTest(io, [&]() -> asio::awaitable<void> {
      co_await p.client->Write(asio::buffer(c.frame));
      char buf[16];
      std::size_t total = 0;
      for (;;) {
        auto [ec, n] = co_await p.server->ReadSome(asio::buffer(buf));
        if (ec) {
          EXPECT_EQ(ec, boost::system::errc::protocol_error) << ec.message();
          break;
        }
        total += n;
      }
      // In the fragmented case the "x" of the first message may be delivered before the bad frame
      // is found.
      EXPECT_LE(total, 1u);  // at most the first message's byte
      std::string answer = co_await t::ReadAll(*p.client);
      EXPECT_EQ(answer, std::string("\x88\x02\x03\xea", 4));
    });
  }
}

}  // namespace
}  // namespace kav::sandbox
