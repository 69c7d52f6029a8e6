#include "yamux/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "yamux/errors.hpp"
#include "yamux/frame_reader.hpp"

namespace kav::yamux {
namespace {

TEST(FrameTest, EncodesBigEndianFields) {
  Header h{.type = FrameType::WindowUpdate, .flags = kFlagSYN | kFlagFIN, .streamID = 0x01020304,
           .length = 0x0a0b0c0d};
  HeaderBytes want{0, 1, 0, 5, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_EQ(EncodeHeader(h), want);
  Header back;
  EXPECT_FALSE(DecodeHeader(want, back));
  EXPECT_EQ(back, h);
}

TEST(FrameTest, RejectsWhatAHeaderAloneViolates) {
  struct Case {
    HeaderBytes bytes;
    Errc want;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_version},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_msg_type},
      {{0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_msg_type},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, Errc::invalid_stream_id},  // data on stream 0
      {{0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Errc::invalid_stream_id},  // window update on 0
      {{0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}, Errc::invalid_stream_id},  // ping on a stream
      {{0, 3, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}, Errc::invalid_stream_id},  // go away on a stream
  };
  for (const auto& c : cases) {
    Header h;
    auto ec = DecodeHeader(c.bytes, h);
    EXPECT_EQ(ec, make_error_code(c.want)) << ec.message();
    EXPECT_TRUE(IsProtocolViolation(ec));
  }
  Header ping;
  EXPECT_FALSE(DecodeHeader(HeaderBytes{0, 2, 0, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, ping));
  EXPECT_EQ(ping.length, 0xffffffffu);
  EXPECT_FALSE(IsProtocolViolation(make_error_code(Errc::session_shutdown)));
}

// Serves fixed bytes, as much as each read asks for, and counts the reads.
class CountingSource final : public kav::Stream {
 public:
  CountingSource(boost::asio::io_context& io, std::vector<std::uint8_t> bytes) : io_(io), bytes_(std::move(bytes)) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    ++reads;
    if (pos_ == bytes_.size()) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    const std::size_t n = std::min(b.size(), bytes_.size() - pos_);
    std::memcpy(b.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return std::tuple{ErrorCode{}, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override { co_return ErrorCode{}; }
  void Close() override {}
  int reads = 0;

 private:
  boost::asio::io_context& io_;
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A large payload makes the reader take the next header alone (its payload then goes straight
// to its destination), but only that one: a payload skipped after it, and the frames after a
// frame without payload, are read through the buffer, many bytes per read, not one by one.
TEST(FrameReaderTest, OnlyTheHeaderAfterALargePayloadIsReadAlone) {
  constexpr std::uint32_t kBig = 60 * 1024;  // most of the first 64 KiB read
  std::vector<std::uint8_t> wire;
  auto frame = [&](FrameType type, std::uint32_t length, std::uint8_t fill) {
    auto h = EncodeHeader({.type = type, .streamID = 1, .length = length});
    wire.insert(wire.end(), h.begin(), h.end());
    if (type == FrameType::Data) wire.insert(wire.end(), length, fill);
  };
  frame(FrameType::Data, kBig, 'a');   // read into our buffer
  frame(FrameType::Data, kBig, 'b');   // skipped
  for (int i = 0; i < 100; ++i) frame(FrameType::WindowUpdate, 1, 0);
  frame(FrameType::Data, kBig, 'c');   // read into our buffer
  boost::asio::io_context io;
  auto src = std::make_shared<CountingSource>(io, wire);
  FrameReader r(src);
  std::vector<std::uint8_t> got(kBig);
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Header h;
    EXPECT_FALSE(co_await r.ReadHeader(h));
    EXPECT_FALSE(co_await r.ReadPayload(got.data(), kBig));
    EXPECT_EQ(got, std::vector<std::uint8_t>(kBig, 'a'));
    EXPECT_FALSE(co_await r.ReadHeader(h));
    const int before = src->reads;
    EXPECT_FALSE(co_await r.Discard(kBig));
    EXPECT_LE(src->reads - before, 2) << "the skipped payload took a read per byte";
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(co_await r.ReadHeader(h));
      EXPECT_EQ(h.type, FrameType::WindowUpdate);
    }
    EXPECT_FALSE(co_await r.ReadHeader(h));
    EXPECT_EQ(h.length, kBig);
    EXPECT_FALSE(co_await r.ReadPayload(got.data(), kBig));
    EXPECT_EQ(got, std::vector<std::uint8_t>(kBig, 'c'));
    EXPECT_EQ(r.BytesRead(), wire.size());
    done = true;
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  // Whole frames went through a 64 KiB buffer: a handful of reads, not hundreds.
  EXPECT_LE(src->reads, 10);
}

}  // namespace
}  // namespace kav::yamux
