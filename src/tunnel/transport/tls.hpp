#pragma once
// TLS client settings of the server dial.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kav::tunnel::transport {

/// A TLS client context and the name the server's certificate must be valid for (also sent
/// as SNI unless it is an IP address).
struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string serverName;
};

/// Builds the TLS client settings: the key pair of certFile and keyFile offered as client
/// certificate when both are named; the server certificate verified for serverName and
/// against the certificates of caFile (every PEM certificate in it that parses) when named,
/// else against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured). No ALPN.
/// Fails when the key pair or the CA file cannot be read.
Result<TLSConfig> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                     const std::string& caFile, const std::string& serverName);

/// The TLS client handshake on a connected socket, straight away (no marker byte before it):
/// SNI, then the server certificate verified for the server name. Returns the TLS stream, or
/// the TLS library's error (the socket is then closed).
asio::awaitable<Result<StreamPtr>> TLSClientHandshake(asio::ip::tcp::socket sock, const TLSConfig& cfg);

/// The server side, for the local tunnel server and tests. A timeout above zero closes the
/// connection when the handshake has not ended by then.
asio::awaitable<Result<StreamPtr>> TLSServerHandshake(asio::ip::tcp::socket sock,
                                                      std::shared_ptr<boost::asio::ssl::context> ctx,
                                                      std::chrono::steady_clock::duration timeout = {});

/// Whether a stream from the handshakes above protects its TLS records itself (TLS 1.3 with
/// an AEAD suite: one pass over the bytes each way) rather than through OpenSSL's record layer.
bool OwnsTLSRecords(const Stream& s);

}  // namespace kav::tunnel::transport
