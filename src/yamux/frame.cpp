/*
 * Encodes and decodes the 12-byte frame header in big-endian order, using local helpers for the
 * 16- and 32-bit fields at offsets 2, 4 and 8.
 */
#include "yamux/frame.hpp"

#include "yamux/errors.hpp"

namespace kav::yamux {
namespace {

// High byte first: 0x1234 is stored as 0x12, 0x34.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.streamID);
  put32(&out[8], h.length);
}

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}

boost::system::error_code DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in,
                                       Header& out) {
  // Every field is filled before any check, so out holds the decoded header even when an error is
  // returned.
  out.version = in[0];
  // Any byte is cast. A value outside the four enumerators matches no case and reaches
  // invalid_msg_type.
  out.type = static_cast<FrameType>(in[1]);
  out.flags = get16(&in[2]);
  out.streamID = get32(&in[4]);
  out.length = get32(&in[8]);
  if (out.version != kProtoVersion) return Errc::invalid_version;
  switch (out.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      if (out.streamID == 0) return Errc::invalid_stream_id;
      return {};
    case FrameType::Ping:
    case FrameType::GoAway:
      if (out.streamID != 0) return Errc::invalid_stream_id;
      return {};
  }
  return Errc::invalid_msg_type;
}

}  // namespace kav::yamux
