#pragma once
// The server side of the WebSocket protocol (RFC 6455) as a byte-stream layer.
//
// The tunnel client sends its bytes as text frames whatever they hold, so this layer takes
// text, binary and continuation frames alike as one byte stream and does not check text for
// UTF-8 (which a general-purpose WebSocket library does, and must). It answers pings, ends
// the stream at a close frame (answered with a close frame), refuses unmasked or malformed
// client frames with a close frame of status 1002, and sends every Write as one unmasked
// final binary frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "sandbox/http_head.hpp"

namespace kav::sandbox {

/// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of SHA-1 of key and the fixed GUID.
std::string WebSocketAcceptKey(std::string_view key);

/// Checks an upgrade request (GET, Upgrade: websocket, Connection: upgrade, version 13, a key
/// of 16 bytes in Base64) and gives the 101 response, or the reason it is refused.
Result<std::string> WebSocketUpgradeResponse(const HttpRequestHead& req);

namespace ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 2..0
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes the header took
};

/// Parses a frame header at the front of data: the header, nullopt when more bytes are
/// needed, or an error for a length with its top bit set or not in its shortest form.
Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const std::uint8_t> data);

/// An unmasked header for a server frame; returns the bytes written to out (2 to 10).
std::size_t EncodeFrameHeader(std::uint8_t opcode, bool fin, std::uint64_t length,
                              std::span<std::uint8_t, 10> out);

}  // namespace ws

class WebSocketServerStream final : public StreamLayer,
                                    public std::enable_shared_from_this<WebSocketServerStream> {
 public:
  /// next: the connection after the 101 response was written; leftover: bytes already read
  /// from it beyond the upgrade request. Make it with std::make_shared (control frames are
  /// sent from a task that holds it).
  WebSocketServerStream(StreamPtr next, std::string_view leftover = {});

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// The whole list as one frame (a yamux header and its payload arrive as a list).
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override;
  /// Writes n ping frames (4-byte payloads counting from first) in one write: the
  /// sandbox's ping flood.
  asio::awaitable<ErrorCode> WritePings(std::uint32_t first, std::uint32_t n);
  /// Closes the connection at once (no closing handshake): the sandbox uses it to drop
  /// sessions the way a broken network would.
  void Close() override;
  /// A WebSocket has no half-close (its close frame ends both directions).
  ErrorCode CloseWrite() override { return asio::error::operation_not_supported; }

 private:
  asio::awaitable<ErrorCode> fill(std::size_t need);
  asio::awaitable<ErrorCode> writeFrame(std::uint8_t opcode, std::span<const asio::const_buffer> payload);
  // Sends a control frame from the reading side (pong, close), then for a close frame ends
  // the connection.
  void sendControl(std::uint8_t opcode, std::string payload, bool thenClose);
  ErrorCode failProtocol(std::uint16_t status);
  void unmask(std::uint8_t* p, std::size_t n);

  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes left in the current data frame
  std::array<std::uint8_t, 4> mask_{};
  std::size_t maskPos_ = 0;
  bool inMessage_ = false;  // a fragmented message waits for its continuation
  ErrorCode readErr_;

  std::vector<std::uint8_t> wbuf_;
  bool writing_ = false;
  bool closeSent_ = false;
  bool closed_ = false;
  asio::steady_timer writeIdle_;
};

}  // namespace kav::sandbox
