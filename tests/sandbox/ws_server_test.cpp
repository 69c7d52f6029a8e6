// The server side WebSocket layer over an in-memory connection, fed raw client frames.
#include "sandbox/ws_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tunnel/io/memory_stream.hpp"
#include "tunnel_client.hpp"

namespace kav::sandbox {
namespace {

namespace t = kav::testing;

// A client frame: masked with a fixed key.
std::string ClientFrame(std::uint8_t opcode, bool fin, std::string_view payload,
                        bool masked = true, std::uint8_t rsv = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return f;
}

struct Pair {
  StreamPtr client;
  std::shared_ptr<WebSocketServerStream> server;
};

Pair MakePair(asio::io_context& io, std::string_view leftover = {}) {
  auto [c, s] = tunnel::io::MemoryStreamPair(io.get_executor(), 1 << 20);
  return {c, std::make_shared<WebSocketServerStream>(s, leftover)};
}

TEST(WebSocketServerStream, JoinsDataFramesOfAnyTypeAndAnswersPings) {
  asio::io_context io;
  // The first frame arrives with the upgrade request's leftover bytes.
  std::string first = ClientFrame(ws::kText, false, "ab\xff\xfe");  // not UTF-8: still taken
  auto p = MakePair(io, first);
  std::string big(70000, 'z');
  t::RunTest(io, [&]() -> asio::awaitable<void> {
    std::string frames = ClientFrame(ws::kPing, true, "p1") + ClientFrame(ws::kContinuation, true, "cd") +
                         ClientFrame(ws::kBinary, true, "") + ClientFrame(ws::kBinary, true, big);
    co_await p.client->Write(asio::buffer(frames));
    std::string got = co_await t::ReadN(*p.server, 6 + big.size());
    EXPECT_TRUE(got == "ab\xff\xfe" "cd" + big);
    // The pong, then a server frame: unmasked, final, binary.
    std::string pong = co_await t::ReadN(*p.client, 4);
    EXPECT_EQ(pong, std::string("\x8a\x02p1", 4));
    std::string data = "xyz";
    co_await p.server->Write(asio::buffer(data));
    std::string frame = co_await t::ReadN(*p.client, 5);
    EXPECT_EQ(frame, std::string("\x82\x03xyz", 5));
  });
}

TEST(WebSocketServerStream, CloseFrameEndsTheStreamWithAnEcho) {
  asio::io_context io;
  auto p = MakePair(io);
  t::RunTest(io, [&]() -> asio::awaitable<void> {
    std::string frames = ClientFrame(ws::kBinary, true, "last") + ClientFrame(ws::kClose, true, "\x03\xe8");
    co_await p.client->Write(asio::buffer(frames));
    std::string got = co_await t::ReadAll(*p.server);
    EXPECT_EQ(got, "last");
    std::string echo = co_await t::ReadAll(*p.client);  // close frame, then the end
    EXPECT_EQ(echo, std::string("\x88\x02\x03\xe8", 4));
  });
}

TEST(WebSocketServerStream, MalformedClientFramesAreRefusedWithStatus1002) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"unmasked", ClientFrame(ws::kBinary, true, "x", false)},
      {"reserved bit", ClientFrame(ws::kBinary, true, "x", true, 4)},
      {"continuation first", ClientFrame(ws::kContinuation, true, "x")},
      {"new message inside a fragmented one",
       ClientFrame(ws::kText, false, "x") + ClientFrame(ws::kBinary, true, "y")},
      {"fragmented ping", ClientFrame(ws::kPing, false, "x")},
      {"long ping", ClientFrame(ws::kPing, true, std::string(126, 'x'))},
      {"unknown opcode", ClientFrame(3, true, "x")},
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
      EXPECT_LE(total, 1u);  // at most the first message's byte
      std::string answer = co_await t::ReadAll(*p.client);
      EXPECT_EQ(answer, std::string("\x88\x02\x03\xea", 4));
    });
  }
}

}  // namespace
}  // namespace kav::sandbox
