#include "tunnel/client/connection_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "yamux/session.hpp"

namespace kav::tunnel::client {

yamux::Config MuxConfig(const config::ClientCommonConf& cfg) {
  yamux::Config c;
  c.AcceptBacklog = 256;
  c.AcceptStreams = false;  // the server never opens streams to us
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = std::chrono::seconds(cfg.TCPMuxKeepaliveInterval);
  c.ConnectionWriteTimeout = std::chrono::seconds(10);
  c.MaxStreamWindowSize = 6 * 1024 * 1024;
  c.StreamOpenTimeout = std::chrono::seconds(75);
  c.StreamCloseTimeout = std::chrono::seconds(300);
  return c;
}

ConnectionManager::ConnectionManager(asio::any_io_executor ex, config::ClientCommonConf cfg,
                                     transport::LogFunc log)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), log_(std::move(log)) {}

ConnectionManager::~ConnectionManager() { Close(); }

asio::awaitable<Result<StreamPtr>> ConnectionManager::realConnect() {
  co_return co_await transport::DialServer(ex_, cfg_, log_);
}

asio::awaitable<Result<>> ConnectionManager::OpenConnection() {
  if (!cfg_.TCPMux) co_return Result<>{};
  auto mc = MuxConfig(cfg_);
  if (auto ok = yamux::VerifyConfig(mc); !ok) co_return Fail(ok.error());
  auto conn = co_await realConnect();
  if (!conn) co_return Fail(conn.error());
  if (closed_) {
    (*conn)->Close();
    co_return Fail(ToError(yamux::Errc::session_shutdown));
  }
  muxSession_ = yamux::Session::Client(std::move(*conn), mc);
  // After the server's GoAway no work connection can be opened any more: end the session, so
  // that the control session over it ends and the service logs in again.
  asio::co_spawn(ex_, [s = muxSession_, log = log_]() -> asio::awaitable<void> {
    if (!co_await s->WaitRemoteGoAway()) co_return;
    // (A server that closes the connection sends GoAway first: no warning for that.)
    if (log) log("info", "the server sent GoAway: closing the session");
    s->Close();
  }, asio::detached);
  co_return Result<>{};
}

asio::awaitable<Result<StreamPtr>> ConnectionManager::Connect() {
  if (closed_) co_return Fail(ToError(yamux::Errc::session_shutdown));
  if (muxSession_) {
    auto [ec, s] = muxSession_->OpenStream();
    if (ec) co_return Fail(ToError(ec));
    co_return StreamPtr(std::move(s));
  }
  co_return co_await realConnect();
}

Result<> ConnectionManager::Close() {
  closed_ = true;
  if (muxSession_) muxSession_->Close();
  return {};
}

}  // namespace kav::tunnel::client
