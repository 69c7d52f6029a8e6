#pragma once
// The Snappy framing format, on buffers (no I/O): a stream identifier chunk, then
// compressed (0x00) and uncompressed (0x01) data chunks of at most 64 KiB of data,
// each with the masked CRC-32C of its uncompressed data; padding (0xfe) and reserved
// skippable chunks (0x80-0xfd) are skipped, reserved unskippable ones (0x02-0x7f)
// are refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

namespace kav::tunnel::io::snappy {

inline constexpr std::size_t kMaxBlockSize = 65536;
/// snappy::MaxCompressedLength(kMaxBlockSize).
inline constexpr std::size_t kMaxEncodedBlockSize = 32 + kMaxBlockSize + kMaxBlockSize / 6;
inline constexpr std::size_t kChunkHeaderSize = 4;
inline constexpr std::size_t kChecksumSize = 4;
/// The largest data chunk body a reader accepts.
inline constexpr std::size_t kMaxDataChunkBody = kChecksumSize + kMaxEncodedBlockSize;
inline constexpr std::size_t kStreamIdentifierSize = 10;

enum class Errc {
  corrupt = 1,          // bad chunk length, bad stream identifier, undecodable block
  bad_checksum,         // data does not match its CRC
  unsupported_chunk,    // reserved unskippable chunk type
  missing_identifier,   // data before the stream identifier
  truncated,            // the stream ended inside a chunk
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);

/// ((crc >> 15) | (crc << 17)) + 0xa282ead8 of the CRC-32C.
std::uint32_t MaskedChecksum(const std::uint8_t* data, std::size_t n);

/// Frames data block by block. Not thread-safe; reusable after Reset.
class FrameEncoder {
 public:
  FrameEncoder();
  /// Frames the next block of at most kMaxBlockSize bytes of in (the stream
  /// identifier first, on the first block since Reset) and returns how many bytes of
  /// in it took; the framed bytes are in Output() until the next call. A block that
  /// compresses by less than 1/8 goes out uncompressed.
  std::size_t EncodeBlock(std::span<const std::uint8_t> in);
  std::span<const std::uint8_t> Output() const { return {buf_.data(), outLen_}; }
  void Reset() {
    wroteIdentifier_ = false;
    outLen_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t outLen_ = 0;
  bool wroteIdentifier_ = false;
};

/// Reads framed input incrementally, never holding more than one chunk. Not
/// thread-safe; reusable after Reset. Errors are the codes above.
class FrameDecoder {
 public:
  FrameDecoder();

  struct Step {
    std::size_t consumed = 0;              // bytes of input used
    std::span<const std::uint8_t> output;  // decoded data of one chunk, may be empty
  };
  /// Takes what it can from the front of in: at most one data chunk, which it
  /// decodes into dst when dst is large enough (output then lies in dst), else into
  /// its own block buffer. consumed 0 and no output: it needs at least Need() bytes
  /// of input at once.
  boost::system::error_code Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> dst, Step& step);
  /// The number of input bytes the next Decode needs to make progress.
  std::size_t Need() const { return need_; }
  /// Whether the input so far ended on a chunk boundary (end of stream is clean).
  bool AtBoundary() const { return need_ == kChunkHeaderSize && skip_ == 0; }
  void Reset();

 private:
  std::vector<std::uint8_t> block_;
  std::size_t need_ = kChunkHeaderSize;
  std::size_t skip_ = 0;  // bytes of a skippable chunk still to drop
  bool sawIdentifier_ = false;
};

}  // namespace kav::tunnel::io::snappy

template <>
struct boost::system::is_error_code_enum<kav::tunnel::io::snappy::Errc> : std::true_type {};
