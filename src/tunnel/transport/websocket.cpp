#include "tunnel/transport/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.hpp"

namespace kav::tunnel::transport {
namespace {

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuf = 64 * 1024;
// A client's masked frames are written from a buffer of this size, a large frame in pieces.
constexpr std::size_t kWriteBuf = 64 * 1024;
// A data frame with at least this much left (or what the caller asks, if less) is read
// straight into the caller's buffer; smaller ones go through rbuf_ with the frames after them.
constexpr std::size_t kDirectRead = 4096;
constexpr auto kCloseWait = std::chrono::seconds(3);

ErrorCode protocolError() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(k));
  return out;
}

std::string lower(std::string_view s) { return ToLower(s); }

// A fresh random masking key for each client frame. The keys come from OpenSSL's generator in
// batches of 256: a call per frame cost a getpid system call and the generator's setup each
// time, which small frames felt. Per thread, as streams run on their executor's thread.
bool nextMaskKey(ws::MaskKey& key) {
  constexpr std::size_t kKeys = 256;
  thread_local std::array<std::uint8_t, kKeys * sizeof(ws::MaskKey)> pool;
  thread_local std::size_t next = pool.size();
  if (next == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return false;
    next = 0;
  }
  std::memcpy(key.data(), pool.data() + next, key.size());
  next += key.size();
  return true;
}

ErrorCode noRandomness() { return boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again); }

std::string hostHeader(const std::string& host) {
  // An IPv6 literal needs its brackets to stand in a Host header.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

}  // namespace

WebSocketStream::WebSocketStream(StreamPtr next, ws::Role role, std::string leftover, WebSocketOptions opt)
    : StreamLayer(std::move(next)),
      role_(role),
      opt_(opt),
      reader_(role),
      rbuf_(std::max(kReadBuf, leftover.size())),
      wbuf_(role == ws::Role::Client ? kWriteBuf : 0),
      writeWake_(next_->Executor(), std::chrono::steady_clock::time_point::max()) {
  std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

WebSocketStream::~WebSocketStream() { next_->Close(); }

asio::awaitable<std::tuple<ErrorCode, std::size_t>> WebSocketStream::ReadSome(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  auto* out = static_cast<std::uint8_t*>(buf.data());
  // Frames are parsed out of rbuf_ until the caller's buffer is full or rbuf_ is drained, so
  // a peer that sends many small frames (a header and its payload as two frames, say) costs
  // one read below for all of them, and each payload byte one copy (unmasking on the way).
  std::size_t filled = 0;
  for (;;) {
    if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    // What was read before a close frame or a violation is delivered first; the next call
    // reports it.
    if (failed_) co_return filled > 0 ? std::tuple{ErrorCode{}, filled} : std::tuple{failed_, std::size_t{0}};
    if (peerClosed_) {
      co_return filled > 0 ? std::tuple{ErrorCode{}, filled} : std::tuple{ErrorCode(asio::error::eof), std::size_t{0}};
    }
    if (filled == buf.size()) co_return std::tuple{ErrorCode{}, filled};
    if (rpos_ == rend_) {
      // Never wait for more once something can be returned.
      if (filled > 0) co_return std::tuple{ErrorCode{}, filled};
      const auto left = reader_.DataRemaining();
      if (left > 0 && left >= std::min<std::uint64_t>(buf.size(), kDirectRead)) {
        // Inside a large data frame with nothing buffered: read straight into the caller's
        // buffer, no further than the frame's end.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        streaming_ = true;
        auto [ec, n] = co_await next_->ReadSome(asio::buffer(out, want));
        if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
        if (ec) co_return std::tuple{ec, 0};
        reader_.ConsumeData(out, n);
        co_return std::tuple{ErrorCode{}, n};
      }
      // After a large frame read straight into the caller's buffer, the next frame is likely
      // large too: only its header is read here, so that its payload can go straight as well.
      const std::size_t ask = streaming_ && left == 0 ? ws::kMaxHeaderSize : rbuf_.size();
      streaming_ = false;
      auto [ec, n] = co_await next_->ReadSome(asio::buffer(rbuf_.data(), ask));
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (ec) co_return std::tuple{ec, 0};
      rpos_ = 0;
      rend_ = n;
      continue;
    }
    ws::FrameReader::Event ev;
    rpos_ += reader_.Feed(std::span(rbuf_.data() + rpos_, rend_ - rpos_), ev, buf.size() - filled, out + filled);
    using Kind = ws::FrameReader::Event::Kind;
    switch (ev.kind) {
      case Kind::None:
      case Kind::Pong:
        break;
      case Kind::Data:
        filled += ev.data.size();
        break;
      case Kind::Ping:
        answerPing({ev.data.begin(), ev.data.end()});
        break;
      case Kind::Close: {
        peerClosed_ = true;
        // After our own close frame this one completes the handshake: nothing to answer.
        if (closeSent_) break;
        // Answer with the same status, then let the connection go.
        std::vector<std::uint8_t> body;
        if (ev.closeCode != ws::kCloseNoStatus) {
          body = {static_cast<std::uint8_t>(ev.closeCode >> 8), static_cast<std::uint8_t>(ev.closeCode)};
        }
        sendCloseFrame(std::move(body));
        break;
      }
      case Kind::Error:
        failed_ = protocolError();
        sendCloseFrame({ws::kCloseProtocolError >> 8, ws::kCloseProtocolError & 0xff});
        break;
    }
  }
}

asio::awaitable<ErrorCode> WebSocketStream::writeFrame(ws::Opcode op, std::span<const asio::const_buffer> bufs) {
  while (writing_) co_await writeWake_.async_wait(kWait);
  // A write that waited its turn behind our close frame must not follow it.
  if (closeSent_ && op != ws::Opcode::Close) co_return ErrorCode(asio::error::shut_down);
  ws::MaskKey key{};
  if (role_ == ws::Role::Client && !nextMaskKey(key)) co_return noRandomness();
  writing_ = true;
  std::uint64_t total = 0;
  for (const auto& b : bufs) total += b.size();
  ErrorCode ec;
  if (role_ == ws::Role::Client) {
    // The client masks: one pass from the caller's buffers into wbuf_, behind the header,
    // written as it fills (so a large write needs no buffer of its size).
    auto head = ws::EncodeFrameHeader(wbuf_.data(), op, total, &key);
    std::size_t pos = head;
    std::uint64_t offset = 0;
    for (const auto& b : bufs) {
      auto* src = static_cast<const std::uint8_t*>(b.data());
      for (std::size_t done = 0; done < b.size();) {
        if (pos == wbuf_.size()) {
          if ((ec = co_await next_->Write(asio::buffer(wbuf_.data(), pos)))) break;
          pos = 0;
        }
        auto k = std::min(b.size() - done, wbuf_.size() - pos);
        ws::MaskCopy(wbuf_.data() + pos, src + done, k, key, offset);
        pos += k;
        done += k;
        offset += k;
      }
      if (ec) break;
    }
    if (!ec && pos > 0) ec = co_await next_->Write(asio::buffer(wbuf_.data(), pos));
  } else {
    // The server's frames are not masked: the header and the caller's buffers go down as
    // one gather write, uncopied.
    std::uint8_t head[ws::kMaxHeaderSize];
    auto n = ws::EncodeFrameHeader(head, op, total, nullptr);
    wlist_.clear();
    wlist_.push_back(asio::buffer(head, n));
    for (const auto& b : bufs) {
      if (b.size() > 0) wlist_.push_back(b);
    }
    ec = co_await next_->WriteV(wlist_);
  }
  writing_ = false;
  writeWake_.cancel();
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocketStream::writeFrame(ws::Opcode op, asio::const_buffer payload) {
  co_return co_await writeFrame(op, std::span<const asio::const_buffer>(&payload, 1));
}

asio::awaitable<ErrorCode> WebSocketStream::Write(asio::const_buffer buf) {
  co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
}

asio::awaitable<ErrorCode> WebSocketStream::WriteV(std::span<const asio::const_buffer> bufs) {
  auto self = shared_from_this();
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  if (failed_) co_return failed_;
  if (closeSent_) co_return ErrorCode(asio::error::shut_down);
  auto ec = co_await writeFrame(opt_.dataOpcode, bufs);
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocketStream::Ping(std::string payload) {
  auto self = shared_from_this();
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  if (failed_) co_return failed_;
  if (closeSent_) co_return ErrorCode(asio::error::shut_down);
  auto ec = co_await writeFrame(ws::Opcode::Ping, asio::buffer(payload));
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocketStream::WritePings(std::uint32_t first, std::uint32_t n) {
  auto self = shared_from_this();
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  if (failed_) co_return failed_;
  while (writing_) co_await writeWake_.async_wait(kWait);
  if (closeSent_) co_return ErrorCode(asio::error::shut_down);
  // The frames (and their mask keys) are made before the write takes its turn, so a failure
  // to draw a key needs no undoing of the turn.
  std::vector<std::uint8_t> frames;
  frames.reserve(static_cast<std::size_t>(n) * (ws::kMaxHeaderSize + 4));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t v = first + i;
    const std::uint8_t payload[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    ws::MaskKey key{};
    if (role_ == ws::Role::Client && !nextMaskKey(key)) co_return noRandomness();
    ws::AppendFrameHeader(frames, ws::Opcode::Ping, sizeof payload, role_ == ws::Role::Client ? &key : nullptr);
    frames.insert(frames.end(), payload, payload + sizeof payload);
    if (role_ == ws::Role::Client) ws::Mask(frames.data() + frames.size() - sizeof payload, sizeof payload, key, 0);
  }
  writing_ = true;
  auto ec = co_await next_->Write(asio::buffer(frames));
  writing_ = false;
  writeWake_.cancel();
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  co_return ec;
}

std::shared_ptr<asio::steady_timer> WebSocketStream::closeBelowLater() {
  // A stuck connection must not keep a closing handshake pending for ever.
  auto self = shared_from_this();
  auto limit = std::make_shared<asio::steady_timer>(next_->Executor(), kCloseWait);
  asio::co_spawn(next_->Executor(), [self, limit]() -> asio::awaitable<void> {
    auto [ec] = co_await limit->async_wait(kWait);
    if (!ec) self->next_->Close();
  }, asio::detached);
  return limit;
}

void WebSocketStream::sendCloseFrame(std::vector<std::uint8_t> body) {
  auto self = shared_from_this();
  auto limit = closeBelowLater();
  asio::co_spawn(
      next_->Executor(),
      [self, body = std::move(body), limit]() -> asio::awaitable<void> {
        co_await self->writeFrame(ws::Opcode::Close, asio::buffer(body));
        limit->cancel();
        self->next_->Close();
      },
      asio::detached);
}

void WebSocketStream::answerPing(std::vector<std::uint8_t> payload) {
  // One answer at a time: pings that arrive while it waits to be written only replace its
  // payload (a pong for the most recent ping answers the earlier ones too), so a peer that
  // floods pings and reads nothing costs one task and one pending payload.
  pongPayload_ = std::move(payload);
  pongWanted_ = true;
  if (pongTask_) return;
  pongTask_ = true;
  auto self = shared_from_this();
  asio::co_spawn(next_->Executor(), [self]() -> asio::awaitable<void> {
    while (self->pongWanted_ && !self->closed_ && !self->failed_ && !self->closeSent_) {
      self->pongWanted_ = false;
      auto payload = std::move(self->pongPayload_);
      self->pongPayload_.clear();
      if (co_await self->writeFrame(ws::Opcode::Pong, asio::buffer(payload))) break;
    }
    self->pongTask_ = false;
  }, asio::detached);
}

ErrorCode WebSocketStream::CloseWrite() {
  if (!opt_.closeHandshake) return asio::error::operation_not_supported;
  if (closed_) return asio::error::operation_aborted;
  if (failed_) return failed_;
  // Once the peer's close frame arrived, our answer is on its way (and ends the connection).
  if (closeSent_ || peerClosed_) return {};
  closeSent_ = true;
  closeWriting_ = true;
  auto self = shared_from_this();
  asio::co_spawn(next_->Executor(), [self]() -> asio::awaitable<void> {
    const std::uint8_t body[2] = {ws::kCloseNormal >> 8, ws::kCloseNormal & 0xff};
    co_await self->writeFrame(ws::Opcode::Close, asio::buffer(body));
    self->closeWriting_ = false;
    if (self->closed_) {  // Close came while it was written
      if (self->closeLimit_) self->closeLimit_->cancel();
      self->next_->Close();
    }
  }, asio::detached);
  return {};
}

void WebSocketStream::Close() {
  if (!opt_.closeHandshake) {
    Abort();
    return;
  }
  if (closed_) return;
  closed_ = true;
  writeWake_.cancel();
  if (peerClosed_ || failed_) {
    next_->Close();
    return;
  }
  if (closeSent_) {
    // Our close frame went out with CloseWrite: the connection goes once it is written, or
    // after the limit if the connection is stuck.
    if (!closeWriting_) {
      next_->Close();
      return;
    }
    closeLimit_ = closeBelowLater();
    return;
  }
  sendCloseFrame({ws::kCloseNormal >> 8, ws::kCloseNormal & 0xff});
}

void WebSocketStream::Abort() {
  // Also after Close: a closing handshake under way is cut short.
  closed_ = true;
  writeWake_.cancel();
  next_->Close();
}

asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    StreamPtr next, std::string host, std::string path) {
  std::uint8_t nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  const std::string h = hostHeader(host);
  std::string req = "GET " + path + " HTTP/1.1\r\n";
  req += "Host: " + h + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Origin: " + lower("http://" + h) + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n\r\n";
  if (auto ec = co_await next->Write(asio::buffer(req))) co_return Fail(IOError(ec));

  std::string buf;
  auto head = co_await ReadResponseHead(*next, buf);
  if (!head) co_return Fail(head.error());
  if (head->status != 101) co_return Errorf("bad status");
  if (lower(head->Get("Upgrade")) != "websocket" || lower(head->Get("Connection")) != "upgrade") {
    co_return Errorf("missing or bad upgrade");
  }
  if (head->Get("Sec-WebSocket-Accept") != ws::AcceptKey(key)) co_return Errorf("mismatch challenge/response");
  if (!head->Get("Sec-WebSocket-Extensions").empty()) co_return Errorf("unsupported extensions");
  co_return std::make_shared<WebSocketStream>(std::move(next), ws::Role::Client, std::move(buf));
}

asio::awaitable<Result<std::pair<std::shared_ptr<WebSocketStream>, Head>>>
WebSocketServerHandshake(StreamPtr next, std::string path) {
  std::string buf;
  auto head = co_await ReadHead(*next, buf);
  if (!head) co_return Fail(head.error());
  auto parts = Split(head->startLine, " ");
  auto refuse = [&](int status, std::string why) -> asio::awaitable<Result<std::pair<std::shared_ptr<WebSocketStream>, Head>>> {
    std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " Bad Request") +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await next->Write(asio::buffer(resp));
    co_return Fail(Error(why));
  };
  if (parts.size() != 3 || parts[0] != "GET") co_return co_await refuse(400, "not a GET request");
  if (parts[1] != path) co_return co_await refuse(404, "unknown path " + parts[1]);
  const auto key = head->Get("Sec-WebSocket-Key");
  if (lower(head->Get("Upgrade")) != "websocket" || key.empty() || head->Get("Sec-WebSocket-Version") != "13") {
    co_return co_await refuse(400, "not a websocket upgrade");
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + ws::AcceptKey(key) + "\r\n\r\n";
  if (auto ec = co_await next->Write(asio::buffer(resp))) co_return Fail(IOError(ec));
  auto s = std::make_shared<WebSocketStream>(std::move(next), ws::Role::Server, std::move(buf));
  co_return std::pair{std::move(s), std::move(*head)};
}

}  // namespace kav::tunnel::transport
