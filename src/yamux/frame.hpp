#pragma once
// The yamux frame header: 12 bytes, big endian: version (0), type, flags, stream ID, length.
// Pure codec: no I/O, so it is tested and fuzzed on buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/system/error_code.hpp>

namespace kav::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
/// Every stream starts with this receive window in both directions.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kFlagSYN = 0x1;
inline constexpr std::uint16_t kFlagACK = 0x2;
inline constexpr std::uint16_t kFlagFIN = 0x4;
inline constexpr std::uint16_t kFlagRST = 0x8;

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

/// For Data the length counts the payload bytes that follow; for WindowUpdate it is the window
/// increment; for Ping an opaque value echoed back; for GoAway the GoAwayCode.
struct Header {
  std::uint8_t version = kProtoVersion;
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t streamID = 0;
  std::uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes EncodeHeader(const Header& h);
void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out);

/// Decodes a header and checks what a header alone can violate: the version, the type, and
/// stream ID 0 for Ping and GoAway but not for Data and WindowUpdate. Returns the violation.
boost::system::error_code DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in, Header& out);

}  // namespace kav::yamux
