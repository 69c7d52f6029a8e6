#pragma once
// The engine's connection to the tunnel server and the streams over it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/transport/dial.hpp"
#include "yamux/config.hpp"

namespace kav::yamux {
class Session;
}

namespace kav::tunnel::client {

/// The yamux settings of the client session: streams the server opens are refused (reset),
/// backlog 256, keep-alive every
/// TCPMuxKeepaliveInterval seconds, write limit 10 s, stream window up to 6 MiB, stream open
/// limit 75 s, stream close limit 300 s.
yamux::Config MuxConfig(const config::ClientCommonConf& cfg);

/// Opens the transport to the tunnel server and hands out byte streams over it. Made for one
/// login; owned and closed by the login or the control session that holds it.
/// Thread safety: use from the executor only; Connect may be awaited by several tasks at once.
class ConnectionManager {
 public:
  ConnectionManager(asio::any_io_executor ex, config::ClientCommonConf cfg, transport::LogFunc log = {});
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  /// With TCPMux: one connection (realConnect) and a yamux client session over it. Without:
  /// nothing. Errors of either step are returned unchanged. The session is closed when the
  /// server sends GoAway (logged at level info).
  asio::awaitable<Result<>> OpenConnection();
  /// A new yamux stream on the session (a yamux::Stream, whose read deadline the login uses),
  /// or without a session a new connection. After Close it fails with "session shutdown".
  asio::awaitable<Result<StreamPtr>> Connect();
  /// Closes the session and with it every stream on it. Always succeeds.
  Result<> Close();

  /// The session, once opened (for tests and diagnostics).
  const std::shared_ptr<yamux::Session>& MuxSession() const { return muxSession_; }

 private:
  asio::awaitable<Result<StreamPtr>> realConnect();

  asio::any_io_executor ex_;
  const config::ClientCommonConf cfg_;
  transport::LogFunc log_;
  std::shared_ptr<yamux::Session> muxSession_;
  bool closed_ = false;
};

}  // namespace kav::tunnel::client
