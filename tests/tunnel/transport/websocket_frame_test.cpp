/*
 * Tests the WebSocket framing helpers. It covers AppendFrameHeader's three length forms and
 * mask-key placement, Mask as an XOR that can resume at any payload offset, and AcceptKey against
 * RFC 6455's example. It also covers FrameReader, whose Feed takes a byte span, returns how many
 * bytes it consumed and fills one Event (data, ping, pong, close, error or none). Frame builds
 * frames with any first byte, and FeedAll pushes them through a reader in fixed-size steps, so
 * each check also runs with frames cut at arbitrary points. Readers take the Client role,
 * expecting unmasked frames, or the Server role, expecting masked ones.
 */
#include "tunnel/transport/websocket_frame.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kav::tunnel::transport::ws {
namespace {

using Kind = FrameReader::Event::Kind;
using Bytes = std::vector<std::uint8_t>;

// The header is built for the low-nibble opcode, then its first byte is overwritten with b0 so FIN
// and the reserved bits can be set directly, invalid ones included; for example 0x89 is a final
// ping and 0x01 a non-final text frame.
Bytes Frame(std::uint8_t b0, std::string_view payload, const MaskKey* key = nullptr) {
  Bytes out;
  AppendFrameHeader(out, static_cast<Opcode>(b0 & 0x0f), payload.size(), key);
  out[0] = b0;
  auto at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  // The payload is masked in place after the header, starting at key offset 0.
  if (key) Mask(out.data() + at, payload.size(), *key, 0);
  return out;
}

// Feeds everything, one byte at a time when asked, and collects the events.
struct Collected {
  std::string data;
  std::vector<std::pair<Kind, std::string>> control;
  // The first error stops FeedAll; nothing after it is fed.
  const char* error = nullptr;
};
// Each call is offered at most step bytes; the reader may consume fewer, so pos advances by the
// returned count and the rest is offered again.
Collected FeedAll(FrameReader& r, Bytes in, std::size_t step) {
  Collected c;
  std::size_t pos = 0;
  while (pos < in.size() && !c.error) {
    auto end = std::min(in.size(), pos + step);
    FrameReader::Event ev;
    auto n = r.Feed(std::span(in.data() + pos, end - pos), ev);
    pos += n;
    switch (ev.kind) {
      case Kind::Data: c.data.append(ev.data.begin(), ev.data.end()); break;
      case Kind::Error: c.error = ev.error; break;
      case Kind::None: break;
      // Ping, pong and close events are kept whole with their kind.
      default: c.control.emplace_back(ev.kind, std::string(ev.data.begin(), ev.data.end())); break;
    }
    // A call that neither consumes bytes nor reports an event would repeat forever on the same
    // span, so the loop stops.
    if (n == 0 && ev.kind == Kind::None) break;
  }
  return c;
}

TEST(WebSocketFrameTest, HeaderLengthForms) {
  // 125 is the largest 7-bit length; 126 through 65535 use marker 126 and 2 big-endian bytes;
  // 65536 needs marker 127 and 8 big-endian bytes, ending 0, 1, 0, 0.
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& [len, want] : cases) {
    Bytes out;
    AppendFrameHeader(out, Opcode::Text, len, nullptr);
    EXPECT_EQ(out, want) << len;
  }
  Bytes masked;
  MaskKey key{1, 2, 3, 4};
  AppendFrameHeader(masked, Opcode::Text, 5, &key);
  // With a key, 0x80 is ORed into the length byte (0x85 is masked, length 5) and the four key
  // bytes follow.
  EXPECT_EQ(masked, (Bytes{0x81, 0x85, 1, 2, 3, 4}));
}

TEST(WebSocketFrameTest, MaskIsItsOwnInverseFromAnyOffset) {
  MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto masked = data;
  // The last argument is the position of the first byte within the payload, so byte i gets
  // key[(offset + i) % 4]; cuts at 3 and 503 check that rotation.
  Mask(masked.data(), 3, key, 0);  // in uneven pieces
  Mask(masked.data() + 3, 500, key, 3);
  Mask(masked.data() + 503, 497, key, 503);
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(masked[i], data[i] ^ key[i % 4]) << i;
  // Masking again from offset 0 with the same key restores the data, since XOR undoes itself.
  Mask(masked.data(), masked.size(), key, 0);
  EXPECT_EQ(masked, data);
  // RFC 6455's example: "Hello" masked with 37 fa 21 3d.
  Bytes hello{'H', 'e', 'l', 'l', 'o'};
  Mask(hello.data(), hello.size(), key, 0);
  EXPECT_EQ(hello, (Bytes{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WebSocketFrameTest, AcceptKeyOfTheRFCExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrameTest, DataFramesOfEveryKindFormOneStreamAndControlFramesComeWhole) {
  Bytes in;
  auto add = [&](Bytes f) { in.insert(in.end(), f.begin(), f.end()); };
  add(Frame(0x01, "he"));          // text, not final
  add(Frame(0x89, "p1"));          // ping between fragments
  add(Frame(0x00, "llo "));        // continuation
  add(Frame(0x80, ""));            // empty final continuation
  add(Frame(0x82, "\xff\xfe"));    // binary, not UTF-8
  add(Frame(0x81, "\xc3("));       // text that is not UTF-8 either
  add(Frame(0x8a, "p2"));          // pong
  add(Frame(0x88, "\x03\xe8ok"));  // close 1000
  // Steps of 1 byte, 3 bytes and the whole input cut the same frames at different points.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, in.size()}) {
    FrameReader r(Role::Client);
    auto c = FeedAll(r, in, step);
    EXPECT_EQ(c.error, nullptr);
    // Text, binary and continuation payloads join into one byte stream with no UTF-8 check; the
    // ping between fragments does not break the message.
    EXPECT_EQ(c.data, std::string("hello \xff\xfe\xc3(")) << step;
    ASSERT_EQ(c.control.size(), 3u);
    EXPECT_EQ(c.control[0], std::pair(Kind::Ping, std::string("p1")));
    EXPECT_EQ(c.control[1], std::pair(Kind::Pong, std::string("p2")));
    EXPECT_EQ(c.control[2].first, Kind::Close);
  }
  FrameReader r(Role::Client);
  Bytes close = Frame(0x88, "\x03\xe9");
  FrameReader::Event ev;
  // The close payload's first two bytes give the code big-endian: 0x03, 0xe9 is 1001.
  r.Feed(close, ev);
  r.Feed(std::span(close).subspan(2), ev);
  EXPECT_EQ(ev.kind, Kind::Close);
  EXPECT_EQ(ev.closeCode, 1001);
}

TEST(WebSocketFrameTest, ServerRoleUnmasksClientFrames) {
  MaskKey key{9, 8, 7, 6};
  FrameReader r(Role::Server);
  // A step of 4 splits the mask key across calls; the reader still unmasks before handing out
  // data.
  auto c = FeedAll(r, Frame(0x81, "masked payload", &key), 4);
  EXPECT_EQ(c.error, nullptr);
  EXPECT_EQ(c.data, "masked payload");
}

TEST(WebSocketFrameTest, ProtocolViolationsAreReportedAndSticky) {
  MaskKey key{1, 1, 1, 1};
  // In order: RSV1 set, reserved opcode 3, a mask in the client role, a ping without FIN, a ping
  // payload over 125, a one-byte close payload, and a 64-bit length with its top bit set.
  const std::pair<Bytes, std::string> cases[] = {
      {Frame(0xc1, "x"), "reserved bits set"},
      {Frame(0x83, "x"), "unknown opcode"},
      {Frame(0x81, "x", &key), "masked frame from server"},
      {Frame(0x09, "x"), "fragmented control frame"},
      {Frame(0x89, std::string(126, 'x')), "control frame too long"},
      {Frame(0x88, "x"), "invalid close frame payload"},
      {Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, "frame length too large"},
  };
  for (const auto& [in, want] : cases) {
    FrameReader r(Role::Client);
    auto c = FeedAll(r, in, in.size());
    ASSERT_NE(c.error, nullptr) << want;
    EXPECT_EQ(c.error, want);
    FrameReader::Event ev;
    Bytes more = Frame(0x81, "ok");
    // After an error the reader consumes nothing more and reports Error again, so a stream cannot
    // resume.
    EXPECT_EQ(r.Feed(more, ev), 0u);
    EXPECT_EQ(ev.kind, Kind::Error);
  }
  FrameReader server(Role::Server);
  EXPECT_STREQ(FeedAll(server, Frame(0x81, "x"), 10).error, "unmasked frame from client");
}

// A client's frames are held to the letter; a server's loose framing is let pass.
TEST(WebSocketFrameTest, FragmentOrderAndShortestLengthsAreRequiredOfClientsOnly) {
  MaskKey key{5, 6, 7, 8};
  auto join = [](std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  // A frame whose length takes the 16-bit or 64-bit form though it fits a shorter one.
  auto longForm = [](int form, std::string_view payload, const MaskKey* key) {
    // Marker 126 or 127 is followed by the length in 2 or 8 big-endian bytes even when 7 bits
    // would do; "abc" with form 126 gives 0x82, 0x7e, 0x00, 0x03.
    Bytes out{0x82, static_cast<std::uint8_t>((key ? 0x80 : 0) | form)};
    const int bytes = form == 126 ? 2 : 8;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    if (key) out.insert(out.end(), key->begin(), key->end());
    auto at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    if (key) Mask(out.data() + at, payload.size(), *key, 0);
    return out;
  };
  const std::string p200(200, 'y');
  struct Case {
    std::string want;  // the server role's error
    std::function<Bytes(const MaskKey*)> frames;
    std::string data;  // what the client role reads
  } cases[] = {
      {"continuation outside a message", [](const MaskKey* k) { return Frame(0x80, "ab", k); }, "ab"},
      {"continuation outside a message",
       [&](const MaskKey* k) { return join({Frame(0x81, "a", k), Frame(0x80, "b", k)}); }, "ab"},
      {"new message inside a fragmented one",
       [&](const MaskKey* k) { return join({Frame(0x01, "a", k), Frame(0x82, "b", k)}); }, "ab"},
      {"new message inside a fragmented one",
       [&](const MaskKey* k) { return join({Frame(0x02, "a", k), Frame(0x89, "p", k), Frame(0x01, "b", k)}); },
       "ab"},
      {"frame length not minimal", [&](const MaskKey* k) { return longForm(126, "abc", k); }, "abc"},
      {"frame length not minimal", [&](const MaskKey* k) { return longForm(127, "abc", k); }, "abc"},
      {"frame length not minimal", [&](const MaskKey* k) { return longForm(127, p200, k); }, p200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FrameReader server(Role::Server);
    // The server role must stop at the stated error when fed one byte at a time.
    auto s = FeedAll(server, c.frames(&key), 1);
    EXPECT_STREQ(s.error, c.want.c_str());
    FrameReader client(Role::Client);
    // The client role reads the same frames, unmasked, as plain data without error.
    auto cl = FeedAll(client, c.frames(nullptr), 1);
    EXPECT_EQ(cl.error, nullptr);
    EXPECT_EQ(cl.data, c.data);
  }
  // In order, a client's fragments pass, control frames among them; so do the length forms
  // at their limits.
  FrameReader server(Role::Server);
  // 126 is the smallest length that needs the 16-bit form and 65536 the smallest that needs the
  // 64-bit form, so both are minimal and pass; a ping between fragments is allowed.
  auto ok = FeedAll(server,
                    join({Frame(0x01, "a", &key), Frame(0x89, "p", &key), Frame(0x00, "b", &key),
                          Frame(0x80, "c", &key), Frame(0x82, "d", &key), longForm(126, std::string(126, 'e'), &key),
                          longForm(127, std::string(65536, 'f'), &key)}),
                    7);
  EXPECT_EQ(ok.error, nullptr);
  EXPECT_EQ(ok.data, "abcd" + std::string(126, 'e') + std::string(65536, 'f'));
}

}  // namespace
}  // namespace kav::tunnel::transport::ws
