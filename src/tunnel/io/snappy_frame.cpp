/*
 * Implements Snappy framing on in-memory buffers. An encoder turns one input block into one chunk
 * in a fixed-size buffer, and an incremental decoder parses one chunk at a time from the front of
 * its input. Between calls the decoder keeps only need_, skip_ and whether the identifier was
 * seen, so the caller owns the buffering. The decoder checks lengths before it waits for a body
 * and verifies the masked CRC of every decoded block. It writes output into the caller's buffer or
 * into its own 64 KiB block, and reports errors as boost error codes in the snappy category
 * defined here.
 */
#include "tunnel/io/snappy_frame.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <snappy.h>

#include "tunnel/io/crc32c.hpp"

namespace kav::tunnel::io::snappy {

namespace {

constexpr std::uint8_t kIdentifier[kStreamIdentifierSize] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkIdentifier = 0xff;

class ErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "snappy"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::corrupt: return "snappy: corrupt input";
      case Errc::bad_checksum: return "snappy: corrupt input (checksum mismatch)";
      case Errc::unsupported_chunk: return "snappy: unsupported input (reserved chunk type)";
      case Errc::missing_identifier: return "snappy: corrupt input (no stream identifier)";
      case Errc::truncated: return "snappy: unexpected end of stream";
    }
    return "snappy: unknown error";
  }
};

void Put24(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// 32 + 65536 + 65536/6 = 76490; this pins the constant that sizes the encoder's buffer.
static_assert(kMaxEncodedBlockSize == 76490);

}  // namespace

const boost::system::error_category& Category() {
  static const ErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

std::uint32_t MaskedChecksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = Crc32c(data, n);
  return ((c >> 15) | (c << 17)) + 0xa282ead8;
}

// Room for the identifier plus one chunk header, one checksum and the largest compressed body,
// because RawCompress needs MaxCompressedLength bytes of output space.
FrameEncoder::FrameEncoder()
    : buf_(kStreamIdentifierSize + kChunkHeaderSize + kChecksumSize + kMaxEncodedBlockSize) {}

std::size_t FrameEncoder::EncodeBlock(std::span<const std::uint8_t> in) {
  std::size_t n = std::min(in.size(), kMaxBlockSize);
  std::uint8_t* out = buf_.data();
  if (!wroteIdentifier_) {
    std::memcpy(out, kIdentifier, sizeof kIdentifier);
    out += sizeof kIdentifier;
    wroteIdentifier_ = true;
  }
  std::uint8_t* header = out;
  std::uint8_t* body = header + kChunkHeaderSize + kChecksumSize;
  // The checksum covers the uncompressed bytes, whichever form the body takes.
  Put32(header + kChunkHeaderSize, MaskedChecksum(in.data(), n));
  std::size_t compressed = 0;
  ::snappy::RawCompress(reinterpret_cast<const char*>(in.data()), n, reinterpret_cast<char*>(body), &compressed);
  std::size_t bodyLen = compressed;
  // Compression must save at least 1/8. For n = 65536, a compressed size of 57344 or more sends
  // the raw bytes instead. For n = 0 the test always holds, giving an empty uncompressed chunk.
  if (compressed >= n - n / 8) {
    header[0] = kChunkUncompressed;
    if (n > 0) std::memcpy(body, in.data(), n);
    bodyLen = n;
  } else {
    header[0] = kChunkCompressed;
  }
  // The 24-bit little-endian length counts the checksum plus the body.
  Put24(header + 1, kChecksumSize + bodyLen);
  // The output length includes the identifier when this call wrote it.
  outLen_ = static_cast<std::size_t>(body - buf_.data()) + bodyLen;
  return n;
}

FrameDecoder::FrameDecoder() : block_(kMaxBlockSize) {}

void FrameDecoder::Reset() {
  need_ = kChunkHeaderSize;
  skip_ = 0;
  sawIdentifier_ = false;
}

boost::system::error_code FrameDecoder::Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> dst,
                                               Step& step) {
  step = {};
  // While inside a skippable chunk, drops whatever input is given. Need() is 1, so the caller may
  // pass any byte it has.
  if (skip_ > 0) {
    std::size_t n = std::min(skip_, in.size());
    skip_ -= n;
    step.consumed = n;
    need_ = skip_ > 0 ? 1 : kChunkHeaderSize;
    return {};
  }
  if (in.size() < kChunkHeaderSize) {
    need_ = kChunkHeaderSize;
    return {};
  }
  const std::uint8_t type = in[0];
  const std::size_t len = std::size_t{in[1]} | std::size_t{in[2]} << 8 | std::size_t{in[3]} << 16;

  // Length checks come before the body is waited for, so that a reader never holds
  // more than the largest legal chunk.
  switch (type) {
    case kChunkIdentifier:
      // The identifier body is kStreamIdentifierSize - kChunkHeaderSize = 6 bytes.
      if (len != kStreamIdentifierSize - kChunkHeaderSize) return Errc::corrupt;
      break;
    case kChunkCompressed:
      if (len < kChecksumSize || len > kMaxDataChunkBody) return Errc::corrupt;
      break;
    case kChunkUncompressed:
      if (len < kChecksumSize || len > kChecksumSize + kMaxBlockSize) return Errc::corrupt;
      break;
    default:
      // Types 0x02-0x7f are refused; 0x80-0xfe are skipped body and all.
      if (type < 0x80) return Errc::unsupported_chunk;
      // Padding and reserved skippable chunks: dropped as they stream by.
      skip_ = len;
      step.consumed = kChunkHeaderSize;
      need_ = skip_ > 0 ? 1 : kChunkHeaderSize;
      return {};
  }
  // A data chunk before the identifier is refused, but only after its length has passed the checks
  // above.
  if (type != kChunkIdentifier && !sawIdentifier_) return Errc::missing_identifier;
  // Returns with nothing consumed. Need() then asks for the whole chunk at once, which is at most
  // 4 + kMaxDataChunkBody bytes.
  if (in.size() < kChunkHeaderSize + len) {
    need_ = kChunkHeaderSize + len;
    return {};
  }
  need_ = kChunkHeaderSize;
  const std::uint8_t* body = in.data() + kChunkHeaderSize;
  step.consumed = kChunkHeaderSize + len;

  if (type == kChunkIdentifier) {
    if (std::memcmp(body, kIdentifier + kChunkHeaderSize, len) != 0) return Errc::corrupt;
    sawIdentifier_ = true;
    return {};
  }
  const std::uint32_t want = Get32(body);
  const std::uint8_t* data = body + kChecksumSize;
  const std::size_t dataLen = len - kChecksumSize;
  // Decoded straight into the caller's buffer when it is large enough.
  auto place = [&](std::size_t n) { return n <= dst.size() ? dst.first(n) : std::span(block_).first(n); };
  std::span<std::uint8_t> out;
  if (type == kChunkCompressed) {
    std::size_t decodedLen = 0;
    if (!::snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), dataLen, &decodedLen) ||
        decodedLen > kMaxBlockSize) {
      return Errc::corrupt;
    }
    out = place(decodedLen);
    if (!::snappy::RawUncompress(reinterpret_cast<const char*>(data), dataLen,
                                 reinterpret_cast<char*>(out.data()))) {
      return Errc::corrupt;
    }
  } else {
    out = place(dataLen);
    if (dataLen > 0) std::memcpy(out.data(), data, dataLen);
  }
  // The checksum is checked on the decoded bytes; on a mismatch the error is returned and no
  // output is handed out.
  if (MaskedChecksum(out.data(), out.size()) != want) return Errc::bad_checksum;
  step.output = out;
  return {};
}

}  // namespace kav::tunnel::io::snappy
