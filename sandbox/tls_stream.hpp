#pragma once
// TLS on the server side of accepted TCP connections, as a byte-stream layer.
// The OpenSSL and Asio SSL types stay inside tls_stream.cpp.

#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace kav::sandbox {

/// Certificate, key and protocol settings shared by every connection of a listener.
/// Immutable once made; usable from any thread.
class TlsServerContext {
 public:
  /// From a PEM certificate (chain) and its PEM private key. TLS 1.2 and later.
  static Result<std::shared_ptr<TlsServerContext>> New(std::string_view certPEM,
                                                       std::string_view keyPEM);
  ~TlsServerContext();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  TlsServerContext();
  std::unique_ptr<Impl> impl_;
};

/// The server handshake on an accepted socket, within timeout. The Stream's Close closes
/// the socket at once (no close_notify), which is how the sandbox drops a connection.
asio::awaitable<std::tuple<ErrorCode, StreamPtr>> AcceptTLS(
    std::shared_ptr<TlsServerContext> ctx, asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration timeout);

}  // namespace kav::sandbox
