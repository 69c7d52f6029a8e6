#include "tunnel/transport/tls.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/byte_buffer.hpp"
#include "base/file.hpp"
#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::transport {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A TLS connection over a TCP socket.
class TlsStream final : public Stream {
 public:
  TlsStream(tcp::socket sock, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), s_(std::move(sock), *ctx_) {
    ErrorCode ec;
    if (auto ep = s_.lowest_layer().local_endpoint(ec); !ec) local_ = io::EndpointText(ep);
    if (auto ep = s_.lowest_layer().remote_endpoint(ec); !ec) remote_ = io::EndpointText(ep);
  }
  ~TlsStream() override { Close(); }

  ssl::stream<tcp::socket>& Impl() { return s_; }

  asio::any_io_executor Executor() override { return s_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    // Many servers end the connection without close_notify: that is the end of the stream.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    if (!ec) n += drainDecrypted(static_cast<std::uint8_t*>(buf.data()) + n, buf.size() - n);
    co_return std::tuple{ec, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    auto [ec, n] = co_await asio::async_write(s_, buf, kTuple);
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    co_return ec;
  }
  /// Asio's TLS stream encrypts one buffer at a time, so a list of small pieces (a frame
  /// header and its payload) would go out as many small records, each its own send: pieces
  /// are joined in stage_ up to a full record, and only pieces that do not fit beside what is
  /// staged are written from where they are.
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override {
    stage_.clear();
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      if (stage_.size() + b.size() <= kRecord) {
        auto* p = static_cast<const std::uint8_t*>(b.data());
        stage_.insert(stage_.end(), p, p + b.size());
        continue;
      }
      if (!stage_.empty()) {
        if (auto ec = co_await Write(asio::buffer(stage_))) co_return ec;
        stage_.clear();
      }
      if (b.size() >= kRecord) {
        if (auto ec = co_await Write(b)) co_return ec;
      } else {
        auto* p = static_cast<const std::uint8_t*>(b.data());
        stage_.insert(stage_.end(), p, p + b.size());
      }
    }
    if (!stage_.empty()) co_return co_await Write(asio::buffer(stage_));
    co_return ErrorCode{};
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    s_.lowest_layer().close(ignored);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // The plaintext of records already received and buffered inside the TLS engine, up to n
  // bytes into p, without waiting: a peer that sends many small records (one per WebSocket
  // frame) then costs one read for all that arrived together, not one per record. What does
  // not fit stays buffered for the next read; an error shows on the next read as well.
  std::size_t drainDecrypted(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      auto k = SSL_read(s_.native_handle(), p + got, static_cast<int>(std::min<std::size_t>(n - got, INT_MAX)));
      if (k <= 0) {
        ERR_clear_error();
        break;
      }
      got += static_cast<std::size_t>(k);
    }
    return got;
  }

  static constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record's plaintext
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> s_;
  ByteBuffer stage_;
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
  auto& impl = s->Impl();
  if (!cfg.serverName.empty() && !isIPLiteral(cfg.serverName)) {
    SSL_set_tlsext_host_name(impl.native_handle(), cfg.serverName.c_str());
  }
  impl.set_verify_callback(ssl::host_name_verification(cfg.serverName));
  auto [ec] = co_await impl.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    s->Close();
    co_return Fail(Error(ec.message()));
  }
  co_return StreamPtr(std::move(s));
}

asio::awaitable<Result<StreamPtr>> TLSServerHandshake(tcp::socket sock, std::shared_ptr<ssl::context> ctx) {
  auto s = std::make_shared<TlsStream>(std::move(sock), std::move(ctx));
  auto [ec] = co_await s->Impl().async_handshake(ssl::stream_base::server, kTuple);
  if (ec) {
    s->Close();
    co_return Fail(Error(ec.message()));
  }
  co_return StreamPtr(std::move(s));
}

}  // namespace kav::tunnel::transport
