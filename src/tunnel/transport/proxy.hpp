#pragma once
// Proxy steps of the server dial: the proxy URL, and the HTTP CONNECT, SOCKS5 and NTLM
// handshakes that turn a TCP connection to the proxy into a tunnel to the target.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace kav::tunnel::transport {

/// What ParseProxyURL takes from a proxy URL.
struct ProxyURL {
  std::string Type;  // the scheme: "http", "socks5", "ntlm", or anything else
  std::string Addr;  // host:port; empty means no proxy
  std::string User;
  std::string Password;
  bool HasAuth = false;  // user information was present
};

/// Parses the proxy setting: scheme, host and port, user name and password (percent-decoded).
/// An empty text is no proxy. A text that the URL parser rejects fails with its error.
Result<ProxyURL> ParseProxyURL(std::string_view text);

/// HTTP/1.1 CONNECT to target (host:port) with "User-Agent: Mozilla/5.0" and, with
/// credentials, Basic proxy authorization. Any status but 200 fails with
/// "DialTcpByHttpProxy error, StatusCode [%d]".
asio::awaitable<Result<>> HTTPConnect(Stream& conn, const ProxyURL& proxy, std::string target);

/// SOCKS version 5 CONNECT to target (RFC 1928), with user name and password authentication
/// (RFC 1929) when credentials are given.
asio::awaitable<Result<>> SOCKS5Connect(Stream& conn, const ProxyURL& proxy, std::string target);

/// CONNECT with NTLM: the negotiate message in the first request when credentials are given,
/// and one answer with the authenticate message to a 407 that carries a challenge. A final
/// status other than 200 fails with "DialTcpByNTLMHttpProxy error, StatusCode [%d]".
asio::awaitable<Result<>> NTLMConnect(Stream& conn, const ProxyURL& proxy, std::string target);

}  // namespace kav::tunnel::transport
