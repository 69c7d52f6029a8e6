#pragma once
// The connection to the tunnel server: TCP (through a proxy when one is set), TLS, WebSocket.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/config/client_common.hpp"

namespace kav::tunnel::transport {

/// Where the dial (and the connection manager) report what they log: level ("info", "warn",
/// "error") and message.
using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

/// The resource of the WebSocket upgrade.
inline constexpr const char* kWebSocketPath = "/~!gux";

struct TCPDialOptions {
  std::chrono::seconds timeout{0};    // resolution and connect; zero: no limit
  std::chrono::seconds keepAlive{0};  // TCP keep-alive period; zero: 15 s; negative: off
  std::string localIP;                // bind to it (port 0) when it resolves
};

/// Resolves host and connects to the first address that answers, within the time limit.
/// Fails as "dial tcp host:port: <reason>" ("i/o timeout" when the limit passed).
asio::awaitable<Result<asio::ip::tcp::socket>> DialTCP(asio::any_io_executor ex, std::string host,
                                                       std::string port, TCPDialOptions opts);

/// A new connection to ServerAddr:ServerPort in this order: TLS settings (protocol "wss" or
/// TLSEnable; "fail to build tls configuration, err: %v" logged on failure); the proxy from
/// HTTPProxy ("fail to parse proxy url" logged when it does not parse; types other than
/// http, socks5, ntlm fail with "ProxyType must be http or socks5 or ntlm, not [%s]"); TCP to
/// the proxy or the server (DialServerTimeout, DialServerKeepAlive, ConnectServerLocalIP);
/// the proxy handshake; the TLS handshake; the WebSocket upgrade on "/~!gux" (protocols
/// "wss" and "websocket"). A failed step closes the connection and returns its error.
/// DialServerTimeout seconds (none when zero) cover the whole dial, TCP to WebSocket: past
/// it the step in progress is abandoned, its connection closed, and the dial fails with
/// "<step> <address>: i/o timeout" ("dial tcp", "proxy handshake with", "tls handshake
/// with", "websocket upgrade with"). Cancelling the awaiting coroutine aborts the dial.
asio::awaitable<Result<StreamPtr>> DialServer(asio::any_io_executor ex,
                                              const config::ClientCommonConf& cfg,
                                              const LogFunc& log);

}  // namespace kav::tunnel::transport
