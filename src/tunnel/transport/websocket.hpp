#pragma once
// A WebSocket connection (RFC 6455) as a byte stream over any kav::Stream.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/transport/http_head.hpp"
#include "tunnel/transport/websocket_frame.hpp"

namespace kav::tunnel::transport {

/// How a WebSocketStream writes and closes; the defaults are the tunnel client's.
struct WebSocketOptions {
  /// The opcode of the data frames it sends (text or binary).
  ws::Opcode dataOpcode = ws::Opcode::Text;
  /// Close sends close 1000 first; without it Close is Abort (a server that drops
  /// connections the way a broken network would).
  bool closeHandshake = true;
};

/// Each Write (or WriteV) goes out as one final data frame (text unless the options say
/// binary; masked with a fresh random key in the client role, a gather write of its header
/// and the caller's buffers in the server role); received text, binary and continuation
/// frames form the byte stream read by ReadSome, which fills the caller's buffer from as
/// many buffered frames as fit. Pings are answered with pongs (while an answer waits to be
/// written, later pings only replace its payload), pongs ignored; a close frame from the
/// peer is answered and ends the stream (eof); a protocol violation (for a client: a masked
/// frame; for a server: an unmasked one, see ws::FrameReader for the rest) is answered with
/// close 1002 and fails the stream with errc::protocol_error. Close sends close 1000 and
/// then closes the layer below (after CloseWrite, closes it once that close frame is
/// written), or is Abort (see WebSocketOptions). Writes of the stream and
/// of its answers never interleave. Thread safety: use from the executor only.
class WebSocketStream final : public StreamLayer, public std::enable_shared_from_this<WebSocketStream> {
 public:
  /// leftover: bytes the handshake read past the head (the start of the frames).
  WebSocketStream(StreamPtr next, ws::Role role, std::string leftover = {}, WebSocketOptions opt = {});
  ~WebSocketStream() override;

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// The buffers go out as one frame, without being joined first.
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override;
  void Close() override;
  /// Closes the layer below at once, with no closing handshake; pending and later
  /// operations fail with operation_aborted.
  void Abort();
  /// Half-closes with the first half of the closing handshake: sends close 1000 and nothing
  /// after it (later writes fail with shut_down), while the peer's frames are still read
  /// until its close frame, which ends the stream (eof) and is not answered again. Not
  /// supported without the closing handshake (see WebSocketOptions).
  ErrorCode CloseWrite() override;

  /// Writes one ping frame (for tests and keep-alive).
  asio::awaitable<ErrorCode> Ping(std::string payload);
  /// Writes n ping frames in one write below, their payloads 4-byte big-endian numbers
  /// counting from first (a server's ping flood, for testing a client under one).
  asio::awaitable<ErrorCode> WritePings(std::uint32_t first, std::uint32_t n);

 private:
  asio::awaitable<ErrorCode> writeFrame(ws::Opcode op, std::span<const asio::const_buffer> bufs);
  asio::awaitable<ErrorCode> writeFrame(ws::Opcode op, asio::const_buffer payload);
  // Writes a close frame with this body in the background, then closes the layer below (at
  // the latest after the close wait).
  void sendCloseFrame(std::vector<std::uint8_t> body);
  // Closes the layer below once the close wait has passed, unless the returned timer is
  // cancelled first (by a close frame that got written).
  std::shared_ptr<asio::steady_timer> closeBelowLater();
  void answerPing(std::vector<std::uint8_t> payload);

  ws::Role role_;
  WebSocketOptions opt_;
  ws::FrameReader reader_;
  ByteBuffer rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool streaming_ = false;  // the last read went straight into the caller's buffer
  ByteBuffer wbuf_;  // client: masked frames on their way down
  std::vector<asio::const_buffer> wlist_;  // server: a frame's header and payload buffers
  bool writing_ = false;
  asio::steady_timer writeWake_;
  bool closed_ = false;      // Close was called
  bool closeSent_ = false;   // CloseWrite queued our close frame: nothing goes out after it
  bool closeWriting_ = false;  // that frame is still being written
  std::shared_ptr<asio::steady_timer> closeLimit_;  // how long Close waits for it
  bool peerClosed_ = false;  // the peer's close frame arrived
  ErrorCode failed_;         // protocol violation by the peer
  std::vector<std::uint8_t> pongPayload_;  // of the latest ping not yet answered
  bool pongWanted_ = false;  // a ping waits for its answer
  bool pongTask_ = false;    // the task that writes answers runs
};

/// The client handshake: GET path with exactly Host (host, no port), Upgrade: websocket,
/// Connection: Upgrade, a fresh Sec-WebSocket-Key, Origin ("http://" + host, lower case) and
/// Sec-WebSocket-Version: 13, in that order. The answer must be 101 ("bad status"), with
/// Upgrade "websocket" and Connection "upgrade" ignoring case ("missing or bad upgrade"), the
/// accept value of the key ("mismatch challenge/response") and no extensions ("unsupported
/// extensions"). On failure next is left open for the caller to close.
asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    StreamPtr next, std::string host, std::string path);

/// The server handshake: reads the upgrade request for path and answers 101, or answers 400
/// (404 for another path) and fails. The request head is returned to the caller.
asio::awaitable<Result<std::pair<std::shared_ptr<WebSocketStream>, Head>>>
WebSocketServerHandshake(StreamPtr next, std::string path);

}  // namespace kav::tunnel::transport
