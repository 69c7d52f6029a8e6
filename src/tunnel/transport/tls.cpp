#include "tunnel/transport/tls.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/byte_buffer.hpp"
#include "base/file.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/transport/tls_records.hpp"

namespace kav::tunnel::transport {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for ciphertext each way: many TLS records per system call.
constexpr int kNetBuffer = 256 * 1024;

ErrorCode protocolError() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }
ErrorCode badRecord() { return boost::system::errc::make_error_code(boost::system::errc::bad_message); }
ErrorCode peerAlert() { return boost::system::errc::make_error_code(boost::system::errc::connection_aborted); }

// The traffic secrets come from OpenSSL's key-log callback, the one way it gives them out;
// they are kept in the stream only until its keys are derived, and never written anywhere.
void keyLog(const SSL* ssl, const char* line);
std::mutex keyLogMutex;

void useKeyLog(SSL_CTX* ctx) {
  std::lock_guard lock(keyLogMutex);
  if (!SSL_CTX_get_keylog_callback(ctx)) SSL_CTX_set_keylog_callback(ctx, &keyLog);
}

// A TLS connection over a TCP socket. OpenSSL works on a BIO pair whose buffers are the
// stream's own: received ciphertext is read from the socket straight into the pair's buffer
// (up to kNetBuffer per recv), and what OpenSSL encrypts is sent straight from it (all the
// records of a write in one send): no staging buffer between the socket and OpenSSL's BIO,
// and a busy connection costs one system call per many records each way. The socket is only
// touched here, never by OpenSSL. One ReadSome and one Write may run at the same time; sends
// are one at a time (a reader with a TLS answer to send leaves it to a running writer).
//
// Once a TLS 1.3 handshake is done, the stream protects its records itself with the traffic
// keys (see tls_records.hpp) and OpenSSL and the pair are out of the data path: a write is
// encrypted from the caller's buffers into the records it sends, and a received record is
// decrypted straight into the reader's buffer when it fits there. TLS 1.2, and a server
// role whose OpenSSL sent session tickets, keep OpenSSL's record layer.
class TlsStream final : public Stream {
 public:
  TlsStream(tcp::socket sock, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), sock_(std::move(sock)), flushDone_(sock_.get_executor()) {
    ErrorCode ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = io::EndpointText(ep);
    if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = io::EndpointText(ep);
    useKeyLog(ctx_->native_handle());
    ssl_ = SSL_new(ctx_->native_handle());
    BIO* inner = nullptr;
    if (ssl_ && BIO_new_bio_pair(&inner, kNetBuffer, &net_, kNetBuffer) == 1) {
      SSL_set_bio(ssl_, inner, inner);
      SSL_set_app_data(ssl_, this);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // Renegotiation (TLS 1.2) would make a write read: reads and writes stay apart.
      SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    } else if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    flushDone_.expires_at(asio::steady_timer::time_point::max());
  }
  ~TlsStream() override {
    Close();
    if (ssl_) SSL_free(ssl_);
    if (net_) BIO_free(net_);
    OPENSSL_cleanse(secrets_, sizeof secrets_);
  }

  /// Keeps a traffic secret the key log hands over (those of the handshake are not needed).
  void KeepSecret(std::string_view label, std::string_view hex) {
    int which = label == "CLIENT_TRAFFIC_SECRET_0" ? 0 : label == "SERVER_TRAFFIC_SECRET_0" ? 1 : -1;
    if (which < 0 || hex.size() % 2 != 0 || hex.size() / 2 > sizeof secrets_[0]) return;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return;
      secrets_[which][i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    secretLen_[which] = hex.size() / 2;
  }
  /// Whether the stream protects its records itself (after a TLS 1.3 handshake).
  bool OwnRecords() const { return direct_; }

  /// Checks the server's certificate for name (a DNS name, or an IP address literal).
  void VerifyServerName(std::string name) {
    serverName_ = std::move(name);
    SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &TlsStream::verify);
  }
  SSL* Native() { return ssl_; }

  asio::awaitable<ErrorCode> Handshake(bool client) {
    if (!ssl_) co_return sslError();
    // No session tickets from the server role: no client of ours resumes sessions, and a
    // ticket would be a record under the traffic keys that the stream did not count.
    if (!client) SSL_set_num_tickets(ssl_, 0);
    client ? SSL_set_connect_state(ssl_) : SSL_set_accept_state(ssl_);
    for (;;) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      // What the handshake step wrote goes out before waiting for the peer's answer.
      if (auto ec = co_await flush()) co_return ec;
      if (r == 1) {
        ownRecords(client);
        co_return ErrorCode{};
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (err != SSL_ERROR_WANT_READ) co_return failure(err);
      if (auto ec = co_await fill()) co_return ec == asio::error::eof ? ErrorCode(ssl::error::stream_truncated) : ec;
    }
  }

  asio::any_io_executor Executor() override { return sock_.get_executor(); }

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (direct_) co_return co_await readRecords(buf);
    auto* p = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (buf.size() == 0) co_return std::tuple{ErrorCode{}, 0};
      // Every record already received, up to the caller's buffer: a peer that sends many
      // small records (one per WebSocket frame) costs one read for all that came together.
      std::size_t got = 0;
      int err = SSL_ERROR_NONE;
      while (got < buf.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_read_ex(ssl_, p + got, buf.size() - got, &n);
        if (r == 1) {
          got += n;
          continue;
        }
        err = SSL_get_error(ssl_, r);
        break;
      }
      // An answer OpenSSL made while reading (an alert, a key update) goes out; a running
      // writer or send takes it with its own records.
      if (BIO_ctrl_pending(net_) > 0 && !writing_ && !flushing_) {
        if (auto ec = co_await flush(); ec && got == 0) co_return std::tuple{ec, 0};
      }
      // Bytes read come first; an error shows again on the next read.
      if (got > 0) {
        co_await letOthersRun();
        co_return std::tuple{ErrorCode{}, got};
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        // No room for the answer: wait for the running send, then send.
        if (auto ec = co_await flush()) co_return std::tuple{ec, 0};
        continue;
      }
      // Many servers end the connection without close_notify: that is the end of the stream.
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::tuple{ErrorCode(asio::error::eof), 0};
      if (err != SSL_ERROR_WANT_READ) co_return std::tuple{failure(err), 0};
      if (auto ec = co_await fill()) co_return std::tuple{ec, 0};
    }
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
  }
  /// Each buffer is encrypted from where it is; pieces smaller than a record are joined in
  /// stage_ up to a full record first, so a frame header and its payload do not cost a
  /// record each.
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override {
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    if (direct_) {
      ErrorCode ec = co_await writeRecords(bufs);
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      if (!ec) co_await letOthersRun();
      co_return ec;
    }
    writing_ = true;
    ErrorCode ec = co_await writeAll(bufs);
    writing_ = false;
    if (!ec) ec = co_await flush();
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    if (!ec) co_await letOthersRun();
    co_return ec;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    sock_.close(ignored);
    flushDone_.cancel();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  static int verify(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
    ssl::verify_context vc(store);
    return ssl::host_name_verification(self->serverName_)(preverified != 0, vc) ? 1 : 0;
  }

  // Reads and writes that find the socket ready complete without waiting, so a loop of
  // them (a peer's flood of pings answered, a writer of many small frames) would keep the
  // thread: every 16th one lets the executor's other work run first.
  asio::awaitable<void> letOthersRun() {
    if (++immediate_ < 16) co_return;
    immediate_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  }

  static ErrorCode sslError() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
  }
  ErrorCode failure(int err) {
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN || ERR_peek_last_error() == 0) {
      ERR_clear_error();
      return peerEnded_ ? ErrorCode(asio::error::eof) : ErrorCode(asio::error::connection_reset);
    }
    return sslError();
  }

  asio::awaitable<ErrorCode> writeAll(std::span<const asio::const_buffer> bufs) {
    stage_.clear();
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      auto* p = static_cast<const std::uint8_t*>(b.data());
      if (stage_.size() + b.size() <= kRecord) {
        stage_.insert(stage_.end(), p, p + b.size());
        continue;
      }
      if (!stage_.empty()) {
        if (auto ec = co_await encrypt(stage_.data(), stage_.size())) co_return ec;
        stage_.clear();
      }
      if (b.size() >= kRecord) {
        if (auto ec = co_await encrypt(p, b.size())) co_return ec;
      } else {
        stage_.insert(stage_.end(), p, p + b.size());
      }
    }
    if (!stage_.empty()) co_return co_await encrypt(stage_.data(), stage_.size());
    co_return ErrorCode{};
  }

  // Encrypts into the pair's buffer, sending what it holds whenever it is full.
  asio::awaitable<ErrorCode> encrypt(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      ERR_clear_error();
      std::size_t k = 0;
      int r = SSL_write_ex(ssl_, p, n, &k);
      if (r == 1) {
        p += k;
        n -= k;
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_WRITE) co_return failure(err);
      if (auto ec = co_await flush()) co_return ec;
    }
    co_return ErrorCode{};
  }

  // Sends everything the pair holds for the peer. One send at a time: a second caller waits
  // for the running one and then sends what is left.
  asio::awaitable<ErrorCode> flush() {
    while (flushing_) {
      co_await flushDone_.async_wait(kTuple);
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    }
    if (sendError_) co_return sendError_;
    flushing_ = true;
    ErrorCode result;
    for (;;) {
      char* out = nullptr;
      int n = BIO_nread0(net_, &out);
      if (n <= 0) break;
      if (closed_) {
        result = asio::error::operation_aborted;
        break;
      }
      ssize_t k = ::send(sock_.native_handle(), out, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result = ErrorCode(errno, asio::error::get_system_category());
        break;
      }
      if (k < 0) {
        // Sent from the pair's buffer while waiting: its unread bytes do not move.
        auto [ec, w] = co_await sock_.async_write_some(asio::buffer(out, static_cast<std::size_t>(n)), kTuple);
        if (ec) {
          result = closed_ ? ErrorCode(asio::error::operation_aborted) : ec;
          break;
        }
        k = static_cast<ssize_t>(w);
      }
      BIO_nread(net_, &out, static_cast<int>(k));
    }
    if (result && result != asio::error::operation_aborted) sendError_ = result;
    flushing_ = false;
    flushDone_.cancel();
    flushDone_.expires_at(asio::steady_timer::time_point::max());
    co_return result;
  }

  // Reads what the socket has (waiting for at least one byte) straight into the pair's buffer.
  asio::awaitable<ErrorCode> fill() {
    if (peerEnded_) co_return ErrorCode(asio::error::eof);
    char* in = nullptr;
    int room = BIO_nwrite0(net_, &in);
    if (room <= 0) co_return ErrorCode(asio::error::no_buffer_space);
    // Only this reader writes into the pair's buffer, so its free room stays put meanwhile.
    auto [ec, k] = co_await receive(in, static_cast<std::size_t>(room));
    if (ec) co_return ec;
    if (k == 0) {
      BIO_shutdown_wr(net_);
      co_return ErrorCode(asio::error::eof);
    }
    BIO_nwrite(net_, &in, static_cast<int>(k));
    co_return ErrorCode{};
  }

  // One recv into [in, in + room): at once when the socket has bytes, else after waiting for
  // them. 0 bytes is the peer's end of stream (peerEnded_ is then set).
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> receive(void* in, std::size_t room) {
    ssize_t k = ::recv(sock_.native_handle(), in, room, MSG_DONTWAIT);
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::tuple{ErrorCode(errno, asio::error::get_system_category()), 0};
    }
    if (k < 0) {
      auto [ec, r] = co_await sock_.async_read_some(asio::buffer(in, room), kTuple);
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (ec == asio::error::eof) k = 0;
      else if (ec) co_return std::tuple{ec, 0};
      else k = static_cast<ssize_t>(r);
    }
    if (k == 0) peerEnded_ = true;
    co_return std::tuple{ErrorCode{}, static_cast<std::size_t>(k)};
  }

  static constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record's plaintext

  // After the handshake: the stream takes over the records when the connection is TLS 1.3
  // with an AEAD suite, both traffic secrets came through the key log and OpenSSL holds no
  // record it has read ahead. Ciphertext already read past the handshake moves over; the
  // pair is then freed.
  void ownRecords(bool client) {
    const bool ok = takeRecords(client);
    OPENSSL_cleanse(secrets_, sizeof secrets_);
    if (!ok) return;
    direct_ = true;
    SSL_set_bio(ssl_, nullptr, nullptr);
    BIO_free(net_);
    net_ = nullptr;
  }
  bool takeRecords(bool client) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const auto found = cipher ? tls13::SuiteOf(SSL_CIPHER_get_id(cipher)) : std::nullopt;
    const int mine = client ? 0 : 1, theirs = 1 - mine;
    if (SSL_version(ssl_) != TLS1_3_VERSION || !found || secretLen_[0] == 0 || secretLen_[1] == 0 ||
        SSL_has_pending(ssl_) || BIO_ctrl_pending(net_) != 0 || (!client && SSL_get_num_tickets(ssl_) != 0)) {
      return false;
    }
    const tls13::Suite suite = found.value_or(tls13::Suite::kAes128GcmSha256);
    if (!tx_.Init(suite, std::span(secrets_[mine], secretLen_[mine])) ||
        !rx_.Init(suite, std::span(secrets_[theirs], secretLen_[theirs]))) {
      return false;
    }
    BIO* inner = SSL_get_rbio(ssl_);
    const std::size_t left = BIO_ctrl_pending(inner);
    // Room for two whole records to start with (an idle connection keeps no more); it grows
    // once the peer streams.
    in_.resize(std::max<std::size_t>(kFirstInBuffer, left));
    // The pair's buffer is a ring: its bytes may come in two reads.
    while (inEnd_ < left) {
      int n = BIO_read(inner, in_.data() + inEnd_, static_cast<int>(left - inEnd_));
      if (n <= 0) return false;
      inEnd_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Opens the records received so far into buf, up to its size: straight into buf when the
  // record's plaintext fits in the room left, else (only for the first record of a read) in
  // place in in_, handed out over the next reads.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> readRecords(asio::mutable_buffer buf) {
    auto* p = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (buf.size() == 0) co_return std::tuple{ErrorCode{}, 0};
      // The rest of a record opened in place first; then, with room left, the next records.
      std::size_t got = 0;
      if (plainPos_ < plainEnd_) {
        got = std::min(buf.size(), plainEnd_ - plainPos_);
        std::memcpy(p, in_.data() + plainPos_, got);
        plainPos_ += got;
      }
      while (!readError_ && got < buf.size() && plainPos_ == plainEnd_) {
        const std::size_t avail = inEnd_ - inPos_;
        if (avail < tls13::kHeader) break;
        std::uint8_t* h = in_.data() + inPos_;
        const std::size_t len = std::size_t{h[3]} << 8 | h[4];
        if (h[0] != tls13::kApplicationData || len <= tls13::kTag || len > tls13::kMaxBody) {
          readError_ = protocolError();
          break;
        }
        if (avail < tls13::kHeader + len) break;
        const std::size_t plain = len - tls13::kTag;
        const bool inPlace = buf.size() - got < plain;
        if (inPlace && got > 0) break;  // the next read takes it
        std::uint8_t* out = inPlace ? h + tls13::kHeader : p + got;
        if (!rx_.Open(h, std::span(h + tls13::kHeader, len), out)) {
          readError_ = badRecord();
          break;
        }
        inPos_ += tls13::kHeader + len;
        // The content type is the last byte that is not padding.
        std::size_t end = plain;
        while (end > 0 && out[end - 1] == 0) --end;
        if (end == 0) {
          readError_ = protocolError();
          break;
        }
        const std::uint8_t type = out[end - 1];
        const std::size_t size = end - 1;
        if (type == tls13::kApplicationData) {
          if (inPlace) {
            plainPos_ = static_cast<std::size_t>(out - in_.data());
            plainEnd_ = plainPos_ + size;
          } else {
            got += size;
          }
          continue;
        }
        if (size == 0) {
          readError_ = protocolError();
        } else if (type == tls13::kHandshake) {
          readError_ = postHandshake(out, size);
        } else if (type == tls13::kAlert) {
          // close_notify ends the stream; user_canceled announces it and is passed over; any
          // other alert is the peer giving up.
          if (size != 2) readError_ = protocolError();
          else if (out[1] == 0) readError_ = ErrorCode(asio::error::eof);
          else if (out[1] != 90) readError_ = peerAlert();
        } else {
          readError_ = protocolError();
        }
      }
      if (got > 0) {
        co_await letOthersRun();
        co_return std::tuple{ErrorCode{}, got};
      }
      if (plainPos_ < plainEnd_) continue;
      if (readError_) co_return std::tuple{readError_, 0};
      // Make room for a whole record after what is left of a partial one.
      plainPos_ = plainEnd_ = 0;
      if (inPos_ == inEnd_) {
        inPos_ = inEnd_ = 0;
      } else if (in_.size() - inPos_ < tls13::kHeader + tls13::kMaxBody) {
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
      }
      if (auto ec = co_await fillRecords()) {
        // Many servers end the connection without close_notify: that is the end of the stream.
        co_return std::tuple{ec, 0};
      }
    }
  }

  // Handshake messages after the handshake: session tickets (ignored: nothing resumes
  // sessions) and key updates. Others are a protocol error.
  ErrorCode postHandshake(const std::uint8_t* p, std::size_t n) {
    hs_.insert(hs_.end(), p, p + n);
    while (hs_.size() >= 4) {
      const std::size_t len = std::size_t{hs_[1]} << 16 | std::size_t{hs_[2]} << 8 | hs_[3];
      if (len > 64 * 1024) return protocolError();
      if (hs_.size() < 4 + len) break;
      const std::uint8_t type = hs_[0];
      const bool request = len == 1 && hs_[4] == 1;
      if (type == 24) {  // key_update
        // It must end its record: what follows is under the next keys.
        if (len != 1 || hs_[4] > 1 || hs_.size() != 5) return protocolError();
        if (!rx_.Update()) return badRecord();
        // Our own update goes out before our next data.
        if (request) keyUpdateDue_ = true;
      } else if (type != 4) {  // new_session_ticket
        return protocolError();
      }
      hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    }
    return ErrorCode{};
  }

  // Seals the buffers into records of up to kRecord bytes (a header and its payload share a
  // record) and sends them, every kWriteBatch bytes of records in one send.
  asio::awaitable<ErrorCode> writeRecords(std::span<const asio::const_buffer> bufs) {
    if (sendError_) co_return sendError_;
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    const std::size_t records = (total + kRecord - 1) / kRecord + 1;
    const std::size_t want = std::min(total, kWriteBatch) + records * (tls13::kHeader + 1 + tls13::kTag);
    if (out_.size() < want + kRecord + 64) out_.resize(want + kRecord + 64);
    std::size_t outLen = 0;
    std::array<std::span<const std::uint8_t>, kMaxPieces> pieces;
    std::size_t i = 0, off = 0;
    while (i < bufs.size()) {
      std::size_t count = 0, size = 0;
      while (i < bufs.size() && size < kRecord && count < kMaxPieces) {
        auto* d = static_cast<const std::uint8_t*>(bufs[i].data());
        std::size_t n = std::min(bufs[i].size() - off, kRecord - size);
        if (n > 0) pieces[count++] = std::span(d + off, n);
        size += n;
        off += n;
        if (off == bufs[i].size()) {
          ++i;
          off = 0;
        }
      }
      if (size == 0) break;
      if (out_.size() - outLen < 2 * tls13::kHeader + size + 2 * (1 + tls13::kTag) + 5) {
        if (auto ec = co_await sendRecords(outLen)) co_return ec;
        outLen = 0;
      }
      // The peer asked for our key update (the reader saw it, maybe while this write ran):
      // it goes before the next record of data.
      if (keyUpdateDue_) {
        const std::uint8_t update[] = {24, 0, 0, 1, 0};  // key_update, update_not_requested
        const std::span<const std::uint8_t> piece(update);
        std::size_t n = tx_.Seal(tls13::kHandshake, std::span(&piece, 1), out_.data() + outLen);
        if (n == 0 || !tx_.Update()) co_return (sendError_ = badRecord());
        keyUpdateDue_ = false;
        outLen += n;
      }
      std::size_t n = tx_.Seal(tls13::kApplicationData, std::span(pieces.data(), count), out_.data() + outLen);
      if (n == 0) co_return (sendError_ = badRecord());
      outLen += n;
      if (outLen >= kWriteBatch) {
        if (auto ec = co_await sendRecords(outLen)) co_return ec;
        outLen = 0;
      }
    }
    if (outLen > 0) co_return co_await sendRecords(outLen);
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> sendRecords(std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      ssize_t k = ::send(sock_.native_handle(), out_.data() + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return (sendError_ = ErrorCode(errno, asio::error::get_system_category()));
      }
      if (k < 0) {
        auto [ec, w] = co_await sock_.async_write_some(asio::buffer(out_.data() + done, n - done), kTuple);
        if (closed_) co_return ErrorCode(asio::error::operation_aborted);
        if (ec) co_return (sendError_ = ec);
        k = static_cast<ssize_t>(w);
      }
      done += static_cast<std::size_t>(k);
    }
    co_return ErrorCode{};
  }

  // Reads what the socket has (waiting for at least one byte) into in_ after inEnd_.
  asio::awaitable<ErrorCode> fillRecords() {
    if (peerEnded_) co_return ErrorCode(asio::error::eof);
    const std::size_t room = in_.size() - inEnd_;
    auto [ec, k] = co_await receive(in_.data() + inEnd_, room);
    if (ec) co_return ec;
    if (k == 0) co_return ErrorCode(asio::error::eof);
    inEnd_ += k;
    // A read that filled the buffer: the peer streams, so later reads take up to kNetBuffer.
    if (k == room && in_.size() < std::size_t{kNetBuffer}) in_.resize(kNetBuffer);
    co_return ErrorCode{};
  }

  static constexpr std::size_t kWriteBatch = 256 * 1024;  // records sealed per send
  static constexpr std::size_t kFirstInBuffer = 2 * (tls13::kHeader + tls13::kMaxBody);
  static constexpr std::size_t kMaxPieces = 64;           // buffers gathered into one record
  bool direct_ = false;
  std::uint8_t secrets_[2][48] = {};  // client's, server's traffic secret until keys are made
  std::size_t secretLen_[2] = {0, 0};
  tls13::Direction tx_, rx_;
  ByteBuffer in_;  // received ciphertext: records opened from inPos_, read into up to inEnd_
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::size_t plainPos_ = 0, plainEnd_ = 0;  // a record's plaintext opened in place in in_
  ByteBuffer out_;  // sealed records on their way out
  std::vector<std::uint8_t> hs_;  // post-handshake messages being assembled
  ErrorCode readError_;  // shown once the records before it are read
  bool keyUpdateDue_ = false;  // the peer asked for our key update

  std::shared_ptr<ssl::context> ctx_;
  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;  // our end of the pair: ciphertext in and out
  asio::steady_timer flushDone_;  // cancelled when a send ends
  ByteBuffer stage_;
  std::string serverName_;
  std::string local_, remote_;
  ErrorCode sendError_;  // the send that failed: later writes fail with it
  int immediate_ = 0;     // operations since the executor's other work last ran
  bool writing_ = false;
  bool flushing_ = false;
  bool peerEnded_ = false;
  bool closed_ = false;
};

void keyLog(const SSL* ssl, const char* line) {
  auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (!self) return;
  // "LABEL <client random> <secret>", in hex.
  std::string_view l(line);
  auto a = l.find(' ');
  auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
  if (b == std::string_view::npos) return;
  self->KeepSecret(l.substr(0, a), l.substr(b + 1));
}

bool isIPLiteral(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<TLSConfig> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                     const std::string& caFile, const std::string& serverName) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  // TLS 1.3 suites in the order of a client with AES instructions: AES-128-GCM first, the
  // cheapest for bulk data; the server picks from this list.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  ERR_clear_error();
  if (!certFile.empty() && !keyFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx->native_handle(), certFile.c_str()) != 1) {
      return Errorf("load certificate {}: {}", certFile, opensslError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx->native_handle(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Errorf("load key {}: {}", keyFile, opensslError());
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return Errorf("private key does not match certificate {}: {}", certFile, opensslError());
    }
  }
  if (!caFile.empty()) {
    auto pem = ReadFile(caFile);
    if (!pem) return Fail(pem.error());
    // A new pool holding only the certificates of the file.
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
      if (std::string_view(name) == "CERTIFICATE") {
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    ERR_clear_error();
    SSL_CTX_set_cert_store(ctx->native_handle(), store);
  } else {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
  }
  return TLSConfig{std::move(ctx), serverName};
}

bool OwnsTLSRecords(const Stream& s) {
  auto* t = dynamic_cast<const TlsStream*>(&s);
  return t && t->OwnRecords();
}

asio::awaitable<Result<StreamPtr>> TLSClientHandshake(tcp::socket sock, const TLSConfig& cfg) {
  auto s = std::make_shared<TlsStream>(std::move(sock), cfg.context);
  if (s->Native() && !cfg.serverName.empty() && !isIPLiteral(cfg.serverName)) {
    SSL_set_tlsext_host_name(s->Native(), cfg.serverName.c_str());
  }
  if (s->Native()) s->VerifyServerName(cfg.serverName);
  if (auto ec = co_await s->Handshake(true)) {
    s->Close();
    co_return Fail(Error(ec.message()));
  }
  co_return StreamPtr(std::move(s));
}

asio::awaitable<Result<StreamPtr>> TLSServerHandshake(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                                      std::chrono::steady_clock::duration timeout) {
  auto s = std::make_shared<TlsStream>(std::move(sock), std::move(ctx));
  asio::steady_timer timer(s->Executor());
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    timer.expires_after(timeout);
    timer.async_wait([w = std::weak_ptr<TlsStream>(s)](ErrorCode ec) {
      if (ec) return;
      if (auto s = w.lock()) s->Close();
    });
  }
  auto ec = co_await s->Handshake(false);
  timer.cancel();
  if (ec) {
    s->Close();
    co_return Fail(Error(ec.message()));
  }
  co_return StreamPtr(std::move(s));
}

}  // namespace kav::tunnel::transport
