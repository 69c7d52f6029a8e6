#pragma once
// The top object of the tunnel client engine: logs in, runs a control session, and logs in
// again with randomised, growing waits whenever the session ends.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/client/auth.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/control.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/observer.hpp"
#include "tunnel/client/proxy/proxy.hpp"
#include "tunnel/client/server_connection.hpp"
#include "tunnel/client/sync.hpp"
#include "tunnel/config/client_common.hpp"

namespace kav::tunnel::client {

/// The protocol version this client sends at login.
inline constexpr const char* kLoginVersion = "0.51.3";

/// Operating-system and processor names of this build, lower case ("linux", "amd64").
const char* BuildOS();
const char* BuildArch();

/// Peer-to-peer visitor definitions; this engine never has any.
using VisitorConfs = std::map<std::string, std::string>;

/// What tests replace; the defaults are the real connection and clock.
struct ServiceOptions {
  /// Makes the server connection of each login attempt.
  ServerConnectionFactory connectionFactory;
  /// Time of the sessions and proxies (heartbeats, status checks, the login read limit).
  std::shared_ptr<Clock> clock;
  /// Time of the service's own waits (login retries, reconnection schedule).
  std::shared_ptr<Clock> reconnectClock;
  /// Told of accepted proxies, session losses and work connections; may be null.
  std::shared_ptr<ServiceObserver> observer;
};

/// The ConnectionManager factory the engine uses by default.
ServerConnectionFactory DefaultConnectionFactory();

/// Runs on the engine's executor (one thread); GracefulClose must be called there too.
class Service : public std::enable_shared_from_this<Service> {
 public:
  struct LoginResult {
    StreamPtr conn;
    std::shared_ptr<ServerConnection> cm;
  };

  /// Builds the Setter of the settings' method; fails only for a method this engine lacks.
  static Result<std::shared_ptr<Service>> NewService(proxy::ProxyConfs pxyCfgs,
                                                     VisitorConfs visitorCfgs, std::string cfgFile,
                                                     config::ClientCommonConf cfg,
                                                     ServiceOptions options = {});

  /// Logs in (retrying unless LoginFailExit), starts the control session and the
  /// reconnection task, and waits until ctx is cancelled. Fails only when the first login
  /// fails with LoginFailExit on.
  asio::awaitable<Result<void>> Run(Context ctx);
  /// Marks the service closed, closes the current session with d, cancels the context.
  asio::awaitable<void> GracefulClose(Clock::Duration d);

  /// One login attempt: a fresh server connection, its first stream, Login and LoginResp
  /// (at most 10 s). On failure everything is closed; on success the run ID is stored and
  /// becomes the logger's only prefix.
  asio::awaitable<Result<LoginResult>> login();

  std::string RunID() const { return runID_; }
  std::shared_ptr<Control> CurrentControl() const { return ctl_; }
  const Logger& Log() const { return xl_; }

 private:
  Service() = default;
  asio::awaitable<void> keepControllerWorking();
  std::shared_ptr<Control> newControl(LoginResult lr);

  std::string runID_;
  std::shared_ptr<Control> ctl_;
  AsyncMutex ctlMu_;
  std::shared_ptr<Setter> authSetter_;
  config::ClientCommonConf cfg_;
  proxy::ProxyConfs pxyCfgs_;
  VisitorConfs visitorCfgs_;
  std::string cfgFile_;
  std::atomic<std::uint32_t> exit_{0};
  Context ctx_;
  std::function<void()> cancel_;
  Logger xl_;
  asio::any_io_executor executor_;
  ServiceOptions opts_;
};

/// How RunService answers SIGINT and SIGTERM: the service is closed gracefully
/// (GracefulClose(wait)), cut short after limit, and RunService returns with `caught` set to
/// the signal's number (the caller decides how the process ends).
struct SignalClose {
  Clock::Duration wait{};
  Clock::Duration limit{};
  int caught = 0;
};

/// Runs the service on a private event loop on the calling thread until Run returns (the
/// tunnel commands' entry): seeds the random generator with the time in nanoseconds first.
/// With onSignal, SIGINT and SIGTERM close the service as SignalClose says.
Result<void> RunService(const std::shared_ptr<Service>& svc, Context ctx = {},
                        SignalClose* onSignal = nullptr);

}  // namespace kav::tunnel::client
