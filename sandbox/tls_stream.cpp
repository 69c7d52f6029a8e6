/*
 * Builds the server-side TLS settings from a PEM certificate chain and key, then runs the server
 * handshake on accepted sockets to return a byte stream. New fills an Asio SSL context held inside
 * Impl. AcceptTLS passes that same context to the tunnel transport's handshake, so every
 * connection of a listener shares one certificate and one protocol policy.
 */
#include "sandbox/tls_stream.hpp"

#include <boost/asio/ssl/context.hpp>

#include "tunnel/transport/tls.hpp"

namespace kav::sandbox {

namespace ssl = asio::ssl;

struct TlsServerContext::Impl {
  // Held through a shared_ptr so that each handshake can be given the same context.
  std::shared_ptr<ssl::context> ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
};

TlsServerContext::TlsServerContext() : impl_(std::make_unique<Impl>()) {}
TlsServerContext::~TlsServerContext() = default;

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::New(std::string_view certPEM,
                                                                std::string_view keyPEM) {
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  ssl::context& ctx = *c->impl_->ctx;
  ErrorCode ec;
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are turned off, which leaves TLS 1.2 and later. The
  // certificate is loaded only if the options took, and a failure of either step is reported as a
  // certificate error.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) ctx.use_certificate_chain(asio::buffer(certPEM.data(), certPEM.size()), ec);
  if (ec) return Errorf("load certificate: {}", ec.message());
  ctx.use_private_key(asio::buffer(keyPEM.data(), keyPEM.size()), ssl::context::pem, ec);
  if (ec) return Errorf("load private key: {}", ec.message());
  return c;
}

asio::awaitable<std::tuple<ErrorCode, StreamPtr>> AcceptTLS(
    std::shared_ptr<TlsServerContext> ctx, asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration timeout) {
  // The client's TLS stream, in the server role.
  auto s = co_await tunnel::transport::TLSServerHandshake(std::move(socket), ctx->impl().ctx, timeout);
  // A failed or timed-out handshake carries no detail here: it becomes connection_aborted with a
  // null stream, so callers only check the code.
  if (!s) co_return std::tuple{ErrorCode(asio::error::connection_aborted), StreamPtr{}};
  co_return std::tuple{ErrorCode{}, std::move(*s)};
}

}  // namespace kav::sandbox
