#pragma once
// A control session's proxies by name.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/proxy/proxy.hpp"
#include "tunnel/client/proxy/transporter.hpp"
#include "tunnel/client/proxy/wrapper.hpp"
#include "tunnel/client/sync.hpp"
#include "tunnel/config/client_common.hpp"

namespace kav::tunnel::client::proxy {

/// Used on the engine's executor only. Its lock guards the map; it is taken before a
/// wrapper's status lock, never after.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> NewManager(const Context& ctx, asio::any_io_executor executor,
                                             std::shared_ptr<MessageTransporter> msgTransporter,
                                             config::ClientCommonConf clientCfg,
                                             std::shared_ptr<Clock> clock);

  /// Stops wrappers whose definition is gone or differs in any field, then starts a
  /// wrapper for every definition not (or no longer) held.
  asio::awaitable<void> Reload(ProxyConfs pxyCfgs);
  /// The server's NewProxyResp: "proxy [%s] not found" for a name not held, else the
  /// wrapper's SetRunningStatus.
  asio::awaitable<Result<void>> StartProxy(std::string name, std::string remoteAddr,
                                           std::string respErr);
  /// Gives the work connection to the named proxy; closes it when there is none.
  asio::awaitable<void> HandleWorkConn(std::string name, StreamPtr workConn, msg::StartWorkConn m);
  /// The wrappers' event handler: NewProxy or CloseProxy through the transporter;
  /// ErrPayloadType for any other payload.
  asio::awaitable<Result<void>> HandleEvent(EventPayload payload);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  /// Stops every wrapper and empties the map.
  asio::awaitable<void> Close();

 private:
  Manager() = default;

  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
  std::shared_ptr<MessageTransporter> msgTransporter_;
  AsyncMutex mu_;
  config::ClientCommonConf clientCfg_;
  Context ctx_;
  asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kav::tunnel::client::proxy
