#include "tunnel/transport/tls.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::transport {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes the stream asks the socket for at once: many TLS records per receive call.
constexpr int kReadBuffer = 256 * 1024;
// Encrypted bytes collected before they are sent.
constexpr std::size_t kWriteBatch = 256 * 1024;

// The socket under a TLS connection, as OpenSSL sees it. OpenSSL's own socket BIO writes
// with write(), which raises SIGPIPE on a connection the peer has closed; this one sends with
// MSG_NOSIGNAL. While `batching` is on (or bytes wait in `pending`, which keeps them in
// order), records are collected in `pending` and leave in one send: a frame of 16 KiB plus
// headers is two TLS records, and they should not cost two sends and two wake-ups.
struct SocketBio {
  int fd = -1;
  bool batching = false;
  std::string pending;
};

SocketBio& bioOf(BIO* b) { return *static_cast<SocketBio*>(BIO_get_data(b)); }

int socketWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  SocketBio& sb = bioOf(b);
  if (sb.batching || !sb.pending.empty()) {
    sb.pending.append(data, len);
    *written = len;
    return 1;
  }
  ssize_t n = ::send(sb.fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int socketRead(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioOf(b).fd, data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (n == 0) errno = 0;  // end of stream
  return 0;
}

long socketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kav socket");
    BIO_meth_set_write_ex(x, socketWrite);
    BIO_meth_set_read_ex(x, socketRead);
    BIO_meth_set_ctrl(x, socketCtrl);
    BIO_meth_set_create(x, socketCreate);
    return x;
  }();
  return m;
}

// A TLS connection driven straight on a non-blocking TCP socket: OpenSSL reads and writes the
// socket itself (read-ahead into a large buffer, records written from its own buffer), and the
// stream only waits for readiness. Compared with a TLS engine over memory buffers this saves
// two copies per byte received and one per byte sent, and most receive calls. Reading and
// writing may run at the same time (one of each), as OpenSSL allows on one thread.
class TlsStream final : public Stream {
 public:
  TlsStream(tcp::socket sock, std::shared_ptr<ssl::context> ctx) : ctx_(std::move(ctx)), sock_(std::move(sock)) {
    ErrorCode ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = io::EndpointText(ep);
    if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = io::EndpointText(ep);
    sock_.non_blocking(true, ec);
    ssl_ = SSL_new(ctx_->native_handle());
    if (ssl_) {
      bio_.fd = static_cast<int>(sock_.native_handle());
      BIO* bio = BIO_new(socketMethod());
      BIO_set_data(bio, &bio_);
      SSL_set_bio(ssl_, bio, bio);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // A peer that ends the connection without close_notify ends the stream.
      SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_set_read_ahead(ssl_, 1);
      SSL_set_default_read_buffer_len(ssl_, kReadBuffer);
    }
  }
  ~TlsStream() override {
    Close();
    if (ssl_) SSL_free(ssl_);
  }

  SSL* Native() { return ssl_; }

  asio::awaitable<ErrorCode> Handshake(bool client) {
    if (!ssl_) co_return ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    for (;;) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      ERR_clear_error();
      int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (r == 1) co_return ErrorCode{};
      if (auto ec = co_await awaitReady(SSL_get_error(ssl_, r)); ec) co_return *ec;
    }
  }

  asio::any_io_executor Executor() override { return sock_.get_executor(); }

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
      if (buf.size() == 0) co_return std::tuple{ErrorCode{}, 0};
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) {
        // A record OpenSSL answered while reading waits behind unsent ones: send it.
        if (!bio_.pending.empty() && !flushing_) co_await flush();
        co_return std::tuple{ErrorCode{}, n};
      }
      if (auto ec = co_await awaitReady(SSL_get_error(ssl_, 0)); ec) co_return std::tuple{*ec, 0};
    }
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      if (closed_) co_return ErrorCode(asio::error::operation_aborted);
      // Records are collected while OpenSSL makes them, then sent together.
      bio_.batching = true;
      while (left > 0 && bio_.pending.size() < kWriteBatch) {
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, p, left, &n) != 1) {
          bio_.batching = false;
          co_return ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        }
        p += n;
        left -= n;
      }
      bio_.batching = false;
      if (auto ec = co_await flush(); ec) co_return ec;
    }
    co_return closed_ ? ErrorCode(asio::error::operation_aborted) : ErrorCode{};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    sock_.close(ignored);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // After an OpenSSL call that did not complete: waits until the socket is ready for what
  // it needs (nullopt: call again), or returns the error that ends the operation.
  asio::awaitable<std::optional<ErrorCode>> awaitReady(int err) {
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        auto what = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
        auto [ec] = co_await sock_.async_wait(what, kTuple);
        if (closed_) co_return ErrorCode(asio::error::operation_aborted);
        if (ec) co_return ec;
        co_return std::nullopt;
      }
      case SSL_ERROR_ZERO_RETURN:
        co_return ErrorCode(asio::error::eof);
      case SSL_ERROR_SYSCALL: {
        int e = errno;
        ERR_clear_error();
        if (e == 0) co_return ErrorCode(asio::error::eof);
        co_return ErrorCode(e, asio::error::get_system_category());
      }
      default: {
        unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        if (e == 0) co_return ErrorCode(asio::error::eof);
        co_return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
      }
    }
  }

  // Sends what waits in the BIO; one flush at a time (later callers wait for it to end).
  asio::awaitable<ErrorCode> flush() {
    if (flushing_) co_return ErrorCode{};  // the running flush takes these bytes too
    flushing_ = true;
    std::size_t off = 0;
    ErrorCode result;
    while (off < bio_.pending.size()) {
      if (closed_) {
        result = asio::error::operation_aborted;
        break;
      }
      ssize_t n = ::send(bio_.fd, bio_.pending.data() + off, bio_.pending.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result = ErrorCode(errno, asio::error::get_system_category());
        break;
      }
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) {
        result = closed_ ? ErrorCode(asio::error::operation_aborted) : ec;
        break;
      }
    }
    bio_.pending.clear();
    flushing_ = false;
    co_return result;
  }

  std::shared_ptr<ssl::context> ctx_;
  tcp::socket sock_;
  SocketBio bio_;
  bool flushing_ = false;
  SSL* ssl_ = nullptr;
  std::string local_, remote_;
  bool closed_ = false;
};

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

asio::awaitable<Result<StreamPtr>> TLSClientHandshake(tcp::socket sock, const TLSConfig& cfg) {
  auto s = std::make_shared<TlsStream>(std::move(sock), cfg.context);
  if (SSL* ssl = s->Native(); ssl && !cfg.serverName.empty()) {
    if (!isIPLiteral(cfg.serverName)) {
      SSL_set_tlsext_host_name(ssl, cfg.serverName.c_str());
      SSL_set1_host(ssl, cfg.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.serverName.c_str());
    }
  } else if (ssl) {
    // No name to check the certificate against: refused rather than accepted unchecked.
    s->Close();
    co_return Errorf("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto ec = co_await s->Handshake(true);
  if (ec) {
    s->Close();
    co_return Fail(Error(ec.message()));
  }
  co_return StreamPtr(std::move(s));
}

asio::awaitable<std::tuple<ErrorCode, StreamPtr>> TLSAccept(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                                            std::chrono::steady_clock::duration timeout) {
  auto s = std::make_shared<TlsStream>(std::move(sock), std::move(ctx));
  asio::steady_timer timer(s->Executor());
  if (timeout.count() > 0) {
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
    co_return std::tuple{ec, StreamPtr{}};
  }
  co_return std::tuple{ErrorCode{}, StreamPtr(std::move(s))};
}

asio::awaitable<Result<StreamPtr>> TLSServerHandshake(tcp::socket sock, std::shared_ptr<ssl::context> ctx) {
  auto [ec, s] = co_await TLSAccept(std::move(sock), std::move(ctx), {});
  if (ec) co_return Fail(Error(ec.message()));
  co_return s;
}

}  // namespace kav::tunnel::transport
