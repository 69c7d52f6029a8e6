/*
 * Implements the server side of WebSocket. It checks the HTTP upgrade request and builds the 101
 * reply, encodes and parses frame headers, and wraps the next stream layer so callers read and
 * write plain bytes. ReadSome pulls frames through rbuf_, which may start with bytes read past the
 * HTTP head; it answers ping and close itself and hands out unmasked data payload. Data writes,
 * ping batches and control frames share wbuf_ and are serialised by the writing_ flag and the
 * writeIdle_ timer, whose cancel wakes every waiting writer. Close marks the stream closed and
 * closes the next layer.
 */
#include "sandbox/ws_server.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/strings.hpp"

namespace kav::sandbox {
namespace {

// as_tuple makes each await yield the error code in a tuple instead of throwing.
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
// The protocol's fixed GUID, appended to the client key before hashing.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kReadBuffer = 16 * 1024;

std::string Base64(const unsigned char* data, int n) {
  // Base64 needs 4 characters per 3 bytes, rounded up: a 20-byte SHA-1 digest gives 28.
  std::string out(static_cast<std::size_t>(4 * ((n + 2) / 3)), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Decoded length of a padded Base64 text, or -1 when it is not Base64.
int Base64DecodedSize(std::string_view s) {
  // Padded Base64 always comes in 4-character groups. A 16-byte key is 24 characters ending in
  // "==".
  if (s.empty() || s.size() % 4 != 0) return -1;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return -1;
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (s.ends_with("==")) return n - 2;
  if (s.ends_with("=")) return n - 1;
  return n;
}

}  // namespace

std::string WebSocketAcceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return Base64(digest, SHA_DIGEST_LENGTH);
}

Result<std::string> WebSocketUpgradeResponse(const HttpRequestHead& req) {
  if (req.Method != "GET") return Errorf("websocket upgrade needs GET, not {}", req.Method);
  if (!req.HasToken("Upgrade", "websocket")) return Errorf("missing Upgrade: websocket");
  if (!req.HasToken("Connection", "upgrade")) return Errorf("missing Connection: upgrade");
  if (TrimSpace(req.Get("Sec-WebSocket-Version")) != "13") {
    return Errorf("unsupported Sec-WebSocket-Version {}", Quote(req.Get("Sec-WebSocket-Version")));
  }
  std::string key(TrimSpace(req.Get("Sec-WebSocket-Key")));
  // The key must decode to exactly 16 bytes.
  if (Base64DecodedSize(key) != 16) return Errorf("bad Sec-WebSocket-Key {}", Quote(key));
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAcceptKey(key) + "\r\n\r\n";
}

namespace ws {

Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const std::uint8_t> data) {
  // nullopt means more bytes are needed; an error means the bytes can never form a valid header.
  if (data.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.rsv = (data[0] >> 4) & 0x7;
  h.opcode = data[0] & 0x0f;
  h.masked = (data[1] & 0x80) != 0;
  std::uint64_t len7 = data[1] & 0x7f;
  // Length marker 126 means a 16-bit length follows, and 127 means a 64-bit one.
  std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  // size is the full header length, between 2 and 14 bytes.
  h.size = 2 + extra + (h.masked ? 4 : 0);
  if (data.size() < h.size) return std::nullopt;
  if (extra == 0) {
    h.length = len7;
  } else {
    h.length = 0;
    for (std::size_t i = 0; i < extra; ++i) h.length = (h.length << 8) | data[2 + i];
    // The most significant bit of a 64-bit length must be zero.
    if (extra == 8 && (h.length >> 63) != 0) return Errorf("websocket frame length too large");
    // Each length must use its shortest form: for example, 100 sent behind marker 126 is rejected.
    if ((extra == 2 && h.length < 126) || (extra == 8 && h.length <= 0xffff)) {
      return Errorf("websocket frame length not minimal");
    }
  }
  if (h.masked) std::memcpy(h.mask.data(), data.data() + 2 + extra, 4);
  return h;
}

std::size_t EncodeFrameHeader(std::uint8_t opcode, bool fin, std::uint64_t length,
                              std::span<std::uint8_t, 10> out) {
  // RSV bits are zero and the mask bit is never set, so server frames go out unmasked.
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  // The 64-bit length is written big-endian, most significant byte first.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

}  // namespace ws

WebSocketServerStream::WebSocketServerStream(StreamPtr next, std::string_view leftover)
    : StreamLayer(std::move(next)),
      rbuf_(std::max(kReadBuffer, leftover.size())),
      writeIdle_(next_->Executor(), asio::steady_timer::time_point::max()) {
  // Bytes read past the HTTP head are the first frame bytes of the stream.
  if (!leftover.empty()) std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

asio::awaitable<ErrorCode> WebSocketServerStream::fill(std::size_t need) {
  if (rend_ - rpos_ >= need) co_return ErrorCode{};
  if (rpos_ > 0) {
    // Unread bytes move to the front so the buffer's free tail is as long as possible.
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  // The buffer grows when a single request needs more than it holds.
  if (rbuf_.size() < need) rbuf_.resize(need);
  while (rend_ < need) {
    auto [ec, n] = co_await next_->ReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (ec) co_return ec;
    rend_ += n;
  }
  co_return ErrorCode{};
}

void WebSocketServerStream::unmask(std::uint8_t* p, std::size_t n) {
  // maskPos_ carries over between calls, so a payload unmasked in pieces stays aligned: after 3
  // bytes, the next byte uses mask_[3].
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask_[(maskPos_ + i) & 3];
  maskPos_ = (maskPos_ + n) & 3;
}

ErrorCode WebSocketServerStream::failProtocol(std::uint16_t status) {
  // The close status is sent as two big-endian bytes; for 1002 they are 0x03, 0xEA.
  std::string payload{static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
  sendControl(ws::kClose, std::move(payload), true);
  // Every later ReadSome returns this error.
  readErr_ = make_error_code(boost::system::errc::protocol_error);
  return readErr_;
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> WebSocketServerStream::ReadSome(
    asio::mutable_buffer buf) {
  // A zero-size read returns 0 without touching any frame.
  if (buf.size() == 0) co_return std::tuple{ErrorCode{}, std::size_t{0}};
  // Loops until a data frame with payload left is found. Control frames and empty data frames are
  // consumed inside the loop.
  while (remaining_ == 0) {
    if (readErr_ || closed_) {
      co_return std::tuple{readErr_ ? readErr_ : asio::error::operation_aborted, std::size_t{0}};
    }
    // The next frame header.
    std::optional<ws::FrameHeader> h;
    for (std::size_t need = 2;;) {
      if (auto ec = co_await fill(need)) {
        readErr_ = ec;
        co_return std::tuple{ec, std::size_t{0}};
      }
      auto parsed = ws::ParseFrameHeader(std::span(rbuf_.data() + rpos_, rend_ - rpos_));
      if (!parsed) co_return std::tuple{failProtocol(1002), std::size_t{0}};
      if (*parsed) {
        h = **parsed;
        break;
      }
      // Asks for one byte more than is buffered, until the header parses.
      need = rend_ - rpos_ + 1;
    }
    // Client frames must be masked, and no extension is negotiated, so RSV must be zero.
    if (h->rsv != 0 || !h->masked) co_return std::tuple{failProtocol(1002), std::size_t{0}};
    rpos_ += h->size;
    mask_ = h->mask;
    maskPos_ = 0;

    if (h->opcode >= 0x8) {
      // Control frames must be unfragmented and at most 125 bytes, so the whole payload fits the
      // buffer.
      if (!h->fin || h->length > 125) co_return std::tuple{failProtocol(1002), std::size_t{0}};
      if (auto ec = co_await fill(h->length)) {
        readErr_ = ec;
        co_return std::tuple{ec, std::size_t{0}};
      }
      std::uint8_t* p = rbuf_.data() + rpos_;
      unmask(p, h->length);
      std::string payload(reinterpret_cast<char*>(p), h->length);
      rpos_ += h->length;
      switch (h->opcode) {
        case ws::kPing:
          sendControl(ws::kPong, std::move(payload), false);
          continue;
        case ws::kPong:
          continue;
        case ws::kClose:
          // Echo the peer's status code (if any) and end the stream.
          sendControl(ws::kClose, payload.substr(0, 2), true);
          readErr_ = asio::error::eof;
          co_return std::tuple{readErr_, std::size_t{0}};
        default:
          co_return std::tuple{failProtocol(1002), std::size_t{0}};
      }
    }
    // A continuation is valid only inside a message, and a text or binary frame only outside one.
    // Opcodes 3..7 are rejected. Text and binary payloads are both delivered as plain bytes.
    if (h->opcode == ws::kContinuation ? !inMessage_
                                       : (inMessage_ || (h->opcode != ws::kText &&
                                                         h->opcode != ws::kBinary))) {
      co_return std::tuple{failProtocol(1002), std::size_t{0}};
    }
    // inMessage_ stays true until a frame with FIN ends the message.
    inMessage_ = !h->fin;
    remaining_ = h->length;
  }

  auto* out = static_cast<std::uint8_t*>(buf.data());
  // Never more than remaining_ bytes, so the next frame header is never read into the caller's
  // buffer.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  std::size_t got = 0;
  // Buffered payload is served first; direct reads start only once rbuf_ is drained.
  if (rpos_ < rend_) {
    got = std::min(want, rend_ - rpos_);
    std::memcpy(out, rbuf_.data() + rpos_, got);
    rpos_ += got;
  } else {
    // Nothing buffered: read the payload straight into the caller's buffer.
    auto [ec, n] = co_await next_->ReadSome(asio::buffer(out, want));
    if (ec) {
      readErr_ = ec;
      co_return std::tuple{ec, std::size_t{0}};
    }
    got = n;
  }
  // Only the bytes handed out are unmasked, continuing from maskPos_.
  unmask(out, got);
  remaining_ -= got;
  co_return std::tuple{ErrorCode{}, got};
}

asio::awaitable<ErrorCode> WebSocketServerStream::writeFrame(std::uint8_t opcode,
                                                             std::span<const asio::const_buffer> payload) {
  while (writing_ && !closed_) co_await writeIdle_.async_wait(kWait);
  if (closed_) co_return asio::error::operation_aborted;
  // Once a close frame is queued or sent, no further frame is written.
  if (closeSent_) co_return asio::error::broken_pipe;
  writing_ = true;
  // closeSent_ is set before the write, so sendControl already drops frames that arrive while the
  // close is in flight.
  if (opcode == ws::kClose) closeSent_ = true;
  std::size_t total = 0;
  for (const auto& b : payload) total += b.size();
  std::array<std::uint8_t, 10> head;
  std::size_t hn = ws::EncodeFrameHeader(opcode, true, total, head);
  // One write per frame: header and payload go out in one TLS record where they fit.
  wbuf_.resize(hn + total);
  std::memcpy(wbuf_.data(), head.data(), hn);
  std::size_t at = hn;
  for (const auto& b : payload) {
    if (b.size() > 0) std::memcpy(wbuf_.data() + at, b.data(), b.size());
    at += b.size();
  }
  // This local copy of next_ holds the connection for the whole write.
  auto self = next_;  // keeps the connection alive across the write
  ErrorCode ec = co_await self->Write(asio::buffer(wbuf_));
  writing_ = false;
  // The cancel wakes every writer waiting on writeIdle_. Each checks writing_ again, so only one
  // proceeds.
  writeIdle_.cancel();
  co_return ec;
}

// Sends n pings in one write, each with a 4-byte big-endian counter: first=7 and n=2 give payloads
// 7 and 8.
asio::awaitable<ErrorCode> WebSocketServerStream::WritePings(std::uint32_t first, std::uint32_t n) {
  while (writing_ && !closed_) co_await writeIdle_.async_wait(kWait);
  if (closed_) co_return asio::error::operation_aborted;
  if (closeSent_) co_return asio::error::broken_pipe;
  writing_ = true;
  wbuf_.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t v = first + i;
    // The first byte is FIN plus the ping opcode; 4 is the unmasked payload length.
    std::uint8_t f[6] = {0x80 | ws::kPing, 4, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    wbuf_.insert(wbuf_.end(), f, f + sizeof f);
  }
  auto self = next_;
  ErrorCode ec = co_await self->Write(asio::buffer(wbuf_));
  writing_ = false;
  writeIdle_.cancel();
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocketServerStream::Write(asio::const_buffer buf) {
  // Every Write becomes one final binary frame.
  co_return co_await writeFrame(ws::kBinary, std::span(&buf, 1));
}

asio::awaitable<ErrorCode> WebSocketServerStream::WriteV(std::span<const asio::const_buffer> bufs) {
  co_return co_await writeFrame(ws::kBinary, bufs);
}

void WebSocketServerStream::sendControl(std::uint8_t opcode, std::string payload, bool thenClose) {
  // After a close, control frames are dropped, but a requested close still happens.
  if (closed_ || closeSent_) {
    if (thenClose) Close();
    return;
  }
  // The reading side must not wait for the writing side, so control frames go out from
  // a task of their own, which keeps this stream alive until the frame is written.
  auto self = weak_from_this().lock();
  if (!self) {
    if (thenClose) Close();
    return;
  }
  asio::co_spawn(
      next_->Executor(),
      [self, opcode, payload = std::move(payload), thenClose]() -> asio::awaitable<void> {
        const asio::const_buffer body = asio::buffer(payload);
        co_await self->writeFrame(opcode, std::span(&body, 1));
        // Closing after the write lets the close frame go out before the connection is shut.
        if (thenClose) self->Close();
      },
      asio::detached);
}

void WebSocketServerStream::Close() {
  if (closed_) return;
  // closed_ is set first, so a repeated call returns at once, and woken writers see it and give
  // up.
  closed_ = true;
  writeIdle_.cancel();
  next_->Close();
}

}  // namespace kav::sandbox
