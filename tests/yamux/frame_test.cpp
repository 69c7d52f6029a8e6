#include "yamux/frame.hpp"

#include <gtest/gtest.h>

#include "yamux/errors.hpp"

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

}  // namespace
}  // namespace kav::yamux
