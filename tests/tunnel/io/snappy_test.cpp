/*
 * Tests the Snappy framing codec on its own: encoder, decoder and the CRC-32C checksum it uses. It
 * also checks agreement with an external peer program and the stream wrappers built on the codec.
 * Encode and Decode drive FrameEncoder and FrameDecoder by hand over whole buffers, while Chunk,
 * Le32 and DataChunk assemble raw frames so malformed input can be fed in. ReadAll drains a Stream
 * until its first error. The stream tests run writer and reader as coroutines over an in-memory
 * stream pair.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <snappy.h>

#include "../run_async.hpp"
#include "base/process.hpp"
#include "tunnel/crypto/crypto.hpp"
#include "tunnel/io/crc32c.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/io/snappy_frame.hpp"
#include "tunnel/io/snappy_stream.hpp"
#include "tunnel/io/wrap.hpp"

namespace kav::tunnel::io {
namespace {

using kav::testing::RunAsync;
using snappy::Errc;

// The same seed gives the same bytes, so failures repeat.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like data that compresses well.
std::string Text(std::size_t n) {
  static const std::string words[] = {"tunnel ", "stream ", "frame ", "chunk ", "kav ", "snappy\n"};
  std::string s;
  std::mt19937 rng(1);
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

// A view over the string's bytes, valid only while the string lives.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// EncodeBlock returns how many input bytes it took, and Output then holds the chunk bytes it made;
// the loop ends once all input is taken. Empty data gives an empty string, with no identifier
// chunk.
std::string Encode(const std::string& data) {
  snappy::FrameEncoder enc;
  std::string out;
  auto in = Bytes(data);
  while (!in.empty()) {
    in = in.subspan(enc.EncodeBlock(in));
    auto o = enc.Output();
    out.append(reinterpret_cast<const char*>(o.data()), o.size());
  }
  return out;
}

// Decodes a whole framed buffer with the codec alone; returns the data or the error.
std::pair<std::string, ErrorCode> Decode(const std::string& framed) {
  // Each Decode call reports the bytes taken and the bytes produced. Zero taken means the decoder
  // needs more than is left. That is a clean end only if nothing is left and the decoder stands
  // between chunks; otherwise it is truncated. Without this check the loop would never end.
  snappy::FrameDecoder dec;
  std::string out;
  auto in = Bytes(framed);
  for (;;) {
    snappy::FrameDecoder::Step step;
    if (auto ec = dec.Decode(in, {}, step)) return {out, ec};
    out.append(reinterpret_cast<const char*>(step.output.data()), step.output.size());
    in = in.subspan(step.consumed);
    if (step.consumed == 0) {
      if (in.empty() && dec.AtBoundary()) return {out, {}};
      return {out, Errc::truncated};
    }
  }
}

// A chunk is one type byte, a three-byte little-endian body length, then the body. A 10-byte body
// gives length bytes 0x0a 0x00 0x00.
std::string Chunk(std::uint8_t type, const std::string& body) {
  std::string c(1, static_cast<char>(type));
  c.push_back(static_cast<char>(body.size() & 0xFF));
  c.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  c.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
  return c + body;
}

std::string Le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// This is 1 + 3 + 6 = 10 bytes, which is why the tests look at byte 10 for the first data chunk's
// type.
const std::string kIdentifier = Chunk(0xff, "sNaPpY");

// The masked checksum covers the uncompressed data and goes first in the body for both chunk
// kinds.
std::string DataChunk(const std::string& data, bool compress) {
  auto crc = snappy::MaskedChecksum(Bytes(data).data(), data.size());
  if (!compress) return Chunk(0x01, Le32(crc) + data);
  std::string c;
  ::snappy::Compress(data.data(), data.size(), &c);
  return Chunk(0x00, Le32(crc) + c);
}

TEST(Crc32c, KnownValueAndHardwareMatchesTables) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable("123456789", 9), 0xE3069283u);
  // Offsets 0, 1, 3 and 7 start at unaligned addresses. The lengths fall on, below and past
  // multiples of 256 and 8192, so both functions are compared on short, exact and overrunning
  // sizes.
  std::string data = Random(3 * 8192 * 2 + 3 * 256 + 77, 5);
  for (std::size_t off : {0, 1, 3, 7}) {
    for (std::size_t len : {0, 1, 8, 255, 768, 3 * 8192, 3 * 8192 * 2 + 100}) {
      EXPECT_EQ(Crc32c(data.data() + off, len), Crc32cPortable(data.data() + off, len)) << off << " " << len;
    }
  }
  // Continuing a checksum equals checksumming the whole.
  EXPECT_EQ(Crc32c(data.data() + 100, 900, Crc32c(data.data(), 100)), Crc32c(data.data(), 1000));
}

TEST(SnappyFrame, EncoderChoosesChunkKindAndSplitsBlocks) {
  std::string framed = Encode(Text(200000));
  ASSERT_EQ(framed.substr(0, 10), kIdentifier);
  EXPECT_EQ(framed[10], '\x00');  // compressible: compressed chunk
  EXPECT_LT(framed.size(), 100000u);
  auto [back, ec] = Decode(framed);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(back, Text(200000));

  std::string noise = Random(70000, 9);
  framed = Encode(noise);
  EXPECT_EQ(framed[10], '\x01');  // incompressible: stored
  // The 70000 random bytes split into a 65536-byte block and a 4464-byte one. Each stored chunk
  // adds 4 header bytes and 4 checksum bytes after the 10-byte identifier.
  EXPECT_EQ(framed.size(), 10 + (4 + 4 + 65536) + (4 + 4 + 70000 - 65536));
  EXPECT_EQ(Decode(framed).first, noise);
}

TEST(SnappyFrame, BadInput) {
  std::string good = DataChunk("hello", true);
  std::string badCrc = good;
  // Byte 4 is the first checksum byte, just after the 4-byte chunk header.
  badCrc[4] ^= 1;
  // A compressed block whose header claims 70000 bytes of output.
  std::string tooLong = "\xf0\xa2\x04";  // varint 70000
  std::string bigDecl = Chunk(0x00, Le32(0) + tooLong + std::string(20, '\0'));
  struct Case {
    const char* name;
    std::string input;
    std::string wantData;
    ErrorCode want;
  } cases[] = {
      {"good", kIdentifier + good + DataChunk("world", false), "helloworld", {}},
      {"two streams concatenated", kIdentifier + good + kIdentifier + good, "hellohello", {}},
      {"padding and skippable chunks", kIdentifier + Chunk(0xfe, std::string(100, '\0')) + good +
                                            Chunk(0x80, "anything"), "hello", {}},
      {"bad checksum", kIdentifier + badCrc, "", Errc::bad_checksum},
      {"reserved unskippable", kIdentifier + Chunk(0x02, "x") + good, "", Errc::unsupported_chunk},
      {"data before identifier", good, "", Errc::missing_identifier},
      {"bad identifier", Chunk(0xff, "sNaPpX"), "", Errc::corrupt},
      {"identifier wrong length", Chunk(0xff, "sNaPpYY"), "", Errc::corrupt},
      {"compressed chunk too long", kIdentifier + Chunk(0x00, std::string(snappy::kMaxDataChunkBody + 1, 'a')), "",
       Errc::corrupt},
      {"stored chunk too long", kIdentifier + Chunk(0x01, std::string(4 + 65537, 'a')), "", Errc::corrupt},
      {"chunk shorter than checksum", kIdentifier + Chunk(0x01, "abc"), "", Errc::corrupt},
      {"block decoding beyond 64 KiB", kIdentifier + bigDecl, "", Errc::corrupt},
      {"garbage block", kIdentifier + Chunk(0x00, Le32(0) + "\x05\xff\xff\xff"), "", Errc::corrupt},
      {"truncated", kIdentifier + good.substr(0, good.size() - 1), "", Errc::truncated},
      {"truncated header", kIdentifier + good.substr(0, 2), "", Errc::truncated},
  };
  // The data produced before an error is compared too. Each failing case fails before any good
  // chunk yields output.
  for (const auto& c : cases) {
    auto [data, ec] = Decode(c.input);
    EXPECT_EQ(ec, c.want) << c.name << ": " << ec.message();
    EXPECT_EQ(data, c.wantData) << c.name;
  }
}

// A huge skippable chunk is dropped as it streams by, never held whole.
TEST(SnappyFrame, SkipsLargeChunkInPieces) {
  snappy::FrameDecoder dec;
  // Only the type byte of an empty skippable chunk is kept. Its length becomes the largest
  // three-byte value, 0xFFFFFF.
  std::string head = kIdentifier + Chunk(0x80, "").substr(0, 1) + "\xff\xff\xff";  // 16 MiB - 1
  snappy::FrameDecoder::Step step;
  auto in = Bytes(head);
  while (!in.empty()) {
    ASSERT_FALSE(dec.Decode(in, {}, step));
    in = in.subspan(step.consumed);
  }
  std::string piece(4096, 'z');
  std::size_t left = 0xFFFFFF;
  while (left > 0) {
    auto p = Bytes(piece).first(std::min(left, piece.size()));
    // Each 4096-byte piece must be taken whole. After 0xFFFFFF bytes, the decoder must be back
    // between chunks.
    ASSERT_FALSE(dec.Decode(p, {}, step));
    ASSERT_EQ(step.consumed, p.size());
    left -= p.size();
  }
  EXPECT_TRUE(dec.AtBoundary());
}

// Runs the peer program with the mode as its argument and the input on stdin, returning its
// stdout. A missing program fails the test and yields an empty string.
std::string Peer(const std::string& mode, const std::string& input) {
  if (!std::filesystem::exists(KAV_SNAPPY_PEER)) {
    ADD_FAILURE() << "snappy peer missing at " << KAV_SNAPPY_PEER << " (install-deps interop)";
    return {};
  }
  auto r = RunProcess({.Argv = {KAV_SNAPPY_PEER, mode}, .Stdin = input, .CaptureStdout = true});
  EXPECT_TRUE(r) << mode << ": " << (r ? "" : r.error().Message());
  return r ? *r : std::string();
}

TEST(SnappyFrame, InteroperatesWithAnIndependentImplementation) {
  // Covers compressible, incompressible and one-byte data. Each is encoded here and decoded by the
  // peer, and the reverse.
  for (const std::string& data : {Text(300000), Random(100000, 3), std::string("x")}) {
    EXPECT_EQ(Peer("decode", Encode(data)), data);
    auto [back, ec] = Decode(Peer("encode", data));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, data);
  }
}

// Bytes are appended before the error check because a read may return data together with its
// error. The first error is stored in last and ends the loop.
asio::awaitable<std::string> ReadAll(Stream& s, ErrorCode* last, std::size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    out.append(buf.data(), n);
    if (ec) {
      *last = ec;
      co_return out;
    }
  }
}

TEST(SnappyStream, RoundTripUnevenWritesAndTruncation) {
  asio::io_context io;
  // The sizes include a zero-length write and writes above and exactly at 65536 bytes. They are
  // read back in pieces of 3, 1000 and 100000 bytes, so reads split and span chunks.
  const std::vector<std::size_t> sizes = {1, 100, 70000, 0, 65536, 5};
  std::string all;
  for (auto n : sizes) all += Text(n);
  for (std::size_t readChunk : {3, 1000, 100000}) {
    ErrorCode end;
    auto got = RunAsync(io, [&]() -> asio::awaitable<std::string> {
      auto [a, b] = MemoryStreamPair(io.get_executor(), 5000);
      auto [wa, recycleA] = WithCompressionFromPool(a);
      // The writer runs detached alongside the reader; its Close is what makes the reader end with
      // eof.
      asio::co_spawn(
          io,
          [wa, &sizes]() -> asio::awaitable<void> {
            for (auto n : sizes) EXPECT_FALSE(co_await wa->Write(asio::buffer(Text(n))));
            wa->Close();
          },
          asio::detached);
      auto [rb, recycleB] = WithCompressionFromPool(b);
      auto out = co_await ReadAll(*rb, &end, readChunk);
      // Once recycled, the reader no longer reads data, and the next read is aborted.
      recycleB();
      char c;
      auto [ec, n] = co_await rb->ReadSome(asio::buffer(&c, 1));
      EXPECT_EQ(ec, asio::error::operation_aborted);  // recycled
      co_return out;
    });
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(got, all) << readChunk;
  }
  // The writer's peer ends inside a chunk.
  ErrorCode end;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MemoryStreamPair(io.get_executor(), 1 << 20);
    std::string framed = Encode("hello world");
    // The last two bytes are dropped so the stream ends inside a chunk, and the reader must report
    // truncated rather than eof.
    EXPECT_FALSE(co_await a->Write(asio::buffer(framed.data(), framed.size() - 2)));
    a->Close();
    auto r = GetSnappyReader(b);
    co_await ReadAll(*r, &end, 100);
  });
  EXPECT_EQ(end, ErrorCode(Errc::truncated));
}

TEST(SnappyStream, CompressionInsideEncryptionOnTheWire) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MemoryStreamPair(io.get_executor(), 1 << 20);
    auto enc = WithEncryption(a, "tok");
    EXPECT_TRUE(enc);
    if (!enc) co_return;
    auto [both, recycle] = WithCompressionFromPool(*enc);
    EXPECT_FALSE(co_await both->Write(asio::buffer(std::string("hello"))));
    // Undo the layers by hand at the far end: decrypt, and find a Snappy stream.
    auto dec = crypto::NewReader(b, "tok");
    char buf[64];
    auto [ec, n] = co_await dec->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec);
    auto [data, derr] = Decode(std::string(buf, n));
    EXPECT_FALSE(derr) << derr.message();
    EXPECT_EQ(data, "hello");
    recycle();
  });
}

}  // namespace
}  // namespace kav::tunnel::io
