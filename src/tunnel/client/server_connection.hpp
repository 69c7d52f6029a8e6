#pragma once
// The server connection as login and the control session use it. In the engine it is the
// ConnectionManager (TLS, WebSocket and a yamux session); tests put in-memory fakes here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/config/client_common.hpp"

namespace kav::tunnel::client {

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  /// Dials the server; called once, before any stream.
  virtual asio::awaitable<Result<void>> OpenConnection() = 0;
  /// A new stream to the server (the first is the login stream). Concurrent callers allowed.
  virtual asio::awaitable<Result<StreamPtr>> Connect() = 0;
  /// Ends the connection and every stream on it; later Connects fail.
  virtual void Close() = 0;
};

/// Makes the ServerConnection of one login attempt.
using ServerConnectionFactory = std::function<std::shared_ptr<ServerConnection>(
    const Context& ctx, asio::any_io_executor executor, const config::ClientCommonConf& cfg)>;

}  // namespace kav::tunnel::client
