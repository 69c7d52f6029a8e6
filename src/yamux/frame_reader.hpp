#pragma once
// The receiving half's input: frame headers and payloads read off the connection through one
// buffer, so many small frames cost one connection read; after a large payload the next
// header is read alone, so the large payloads of a streaming peer go straight to their
// destination. Knows nothing of streams.

#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.hpp"
#include "base/stream.hpp"
#include "yamux/frame.hpp"

namespace kav::yamux {

class FrameReader {
 public:
  explicit FrameReader(StreamPtr conn);

  /// The next header; a connection error, or the violation DecodeHeader found.
  asio::awaitable<ErrorCode> ReadHeader(Header& h);
  /// The next n payload bytes into dst: what the buffer holds, the rest straight from the
  /// connection.
  asio::awaitable<ErrorCode> ReadPayload(std::uint8_t* dst, std::size_t n);
  /// Skips the next n payload bytes.
  asio::awaitable<ErrorCode> Discard(std::size_t n);
  /// Reads and drops whatever comes until the connection fails; returns why (eof at the
  /// peer's end of stream). No frame is decoded: the session is over.
  asio::awaitable<ErrorCode> Drain();
  /// Bytes read off the connection so far: the peer's progress, seen by the keep-alive.
  const std::uint64_t& BytesRead() const { return bytesRead_; }

 private:
  asio::awaitable<ErrorCode> fill(std::size_t need);

  StreamPtr conn_;
  ByteBuffer buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytesRead_ = 0;
  bool streaming_ = false;  // the last payload was large: read the next header alone
};

}  // namespace kav::yamux
