#pragma once
// One proxy's registration status machine: sends NewProxy, waits for the server's answer,
// registers again after a silence or an error, hands work connections to the running proxy
// and withdraws the proxy when stopped.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/proxy/proxy.hpp"
#include "tunnel/client/proxy/transporter.hpp"
#include "tunnel/client/sync.hpp"

namespace kav::tunnel::client::proxy {

inline constexpr const char* ProxyPhaseNew = "new";
inline constexpr const char* ProxyPhaseWaitStart = "wait start";
inline constexpr const char* ProxyPhaseStartErr = "start error";
inline constexpr const char* ProxyPhaseRunning = "running";
inline constexpr const char* ProxyPhaseCheckFailed = "check failed";
inline constexpr const char* ProxyPhaseClosed = "closed";

inline constexpr std::chrono::seconds statusCheckInterval{3};
inline constexpr std::chrono::seconds waitResponseTimeout{20};
inline constexpr std::chrono::seconds startErrTimeout{30};

/// One proxy's visible state.
struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const config::ProxyConf> Cfg;
  std::string RemoteAddr;
};

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
/// An event a wrapper raises; monostate stands for a payload of no known kind.
using EventPayload = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
using EventHandler = std::function<asio::awaitable<Result<void>>(EventPayload)>;

/// Text of ErrPayloadType.
inline constexpr const char* ErrPayloadType = "error payload type";

/// Used on the engine's executor only. The status lock may be held across a Send (the check
/// loop queues NewProxy while holding it).
class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  /// Phase "new"; the proxy from NewProxy; xl = the context logger's prefixes plus the
  /// proxy name.
  static std::shared_ptr<Wrapper> NewWrapper(const Context& ctx, asio::any_io_executor executor,
                                             std::shared_ptr<const config::ProxyConf> cfg,
                                             EventHandler handler,
                                             std::shared_ptr<MessageTransporter> msgTransporter,
                                             const config::ClientCommonConf& clientCfg,
                                             std::shared_ptr<Clock> clock);

  /// Launches the check loop; the first NewProxy goes out at once.
  void Start();
  /// Ends the check loop, closes the proxy, phase "closed", sends CloseProxy. Does not wait
  /// for the loop nor touch work connections in flight.
  asio::awaitable<void> Stop();
  /// The server's answer: only in "wait start"; an error text gives "start error" (and that
  /// text as the error); otherwise the proxy runs and the phase becomes "running".
  asio::awaitable<Result<void>> SetRunningStatus(std::string remoteAddr, std::string respErr);
  /// Hands the work connection to the running proxy as a task of its own; closes it when
  /// the proxy is not running.
  void InWorkConn(StreamPtr workConn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const { return status_; }

  /// Health monitor callbacks (no definition built here has a health check).
  void OnHealthCheckSuccess();
  void OnHealthCheckFailed();

  const Logger& Log() const { return xl_; }

 private:
  Wrapper() = default;
  asio::awaitable<void> checkWorker();
  asio::awaitable<void> raise(EventPayload payload);
  asio::awaitable<void> raiseClose();

  WorkingStatus status_;
  std::unique_ptr<Proxy> pxy_;
  EventHandler handler_;
  std::shared_ptr<MessageTransporter> msgTransporter_;
  std::atomic<std::uint32_t> health_{0};
  Clock::TimePoint lastSendStartMsg_{};
  Clock::TimePoint lastStartErr_{};
  Event closeCh_;
  WaitList healthNotifyCh_;
  AsyncMutex mu_;
  Logger xl_;
  Context ctx_;
  asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kav::tunnel::client::proxy
