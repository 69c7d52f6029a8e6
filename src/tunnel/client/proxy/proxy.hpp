#pragma once
// Proxies: what a running proxy does with the work connections the server sends it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/proxy/transporter.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/config/proxy.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::io {
class Limiter;
}

namespace kav::tunnel::client::proxy {

/// Proxy definitions by proxy name; definitions never change once the engine runs.
using ProxyConfs = std::map<std::string, std::shared_ptr<const config::ProxyConf>>;

/// A published endpoint's data side. Used on the engine's executor only.
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  /// Handles one work connection to its end (run as a task of its own).
  virtual asio::awaitable<void> InWorkConn(StreamPtr workConn, msg::StartWorkConn m) = 0;
  virtual Result<void> Run() = 0;
};

/// What every proxy kind shares, and the TCP work-connection handler.
class BaseProxy {
 public:
  std::shared_ptr<const config::ProxyConf> baseProxyConfig;
  config::ClientCommonConf clientCfg;
  std::shared_ptr<MessageTransporter> msgTransporter;
  std::shared_ptr<io::Limiter> limiter;  // none without a client-side bandwidth limit
  Logger xl;
  Context ctx;
  asio::any_io_executor executor;

  /// No plugin is ever configured here, so both succeed and do nothing; Close does not
  /// touch work connections in flight.
  Result<void> Run() { return {}; }
  void Close() {}

  /// Rate limit, encryption, compression, PROXY header, local connection, then the two-way
  /// copy until either side ends. Closes the work connection in every case.
  asio::awaitable<void> HandleTCPWorkConnection(StreamPtr workConn, msg::StartWorkConn m,
                                                std::string encKey);

  const config::BaseProxyConf& Base() const { return baseProxyConfig->GetBaseConfig(); }
};

/// The proxy of the tcp, http, https, stcp and tcpmux kinds.
class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(BaseProxy base) : base_(std::move(base)) {}
  void Close() override { base_.Close(); }
  /// HandleTCPWorkConnection with the client token's bytes as key.
  asio::awaitable<void> InWorkConn(StreamPtr workConn, msg::StartWorkConn m) override;
  Result<void> Run() override { return base_.Run(); }
  BaseProxy& Base() { return base_; }

 private:
  BaseProxy base_;
};

using ProxyFactory = std::function<std::unique_ptr<Proxy>(BaseProxy)>;

/// Constructors by definition record type, filled once at start-up.
const std::map<std::type_index, ProxyFactory>& proxyFactoryRegistry();

/// The proxy for a definition: a token-bucket limiter (rate and burst the limit) when the
/// bandwidth limit is above 0 and its mode is exactly "client"; nullptr when no constructor
/// is registered for the definition's record type.
std::unique_ptr<Proxy> NewProxy(const Context& ctx, asio::any_io_executor executor,
                                std::shared_ptr<const config::ProxyConf> cfg,
                                std::shared_ptr<MessageTransporter> msgTransporter,
                                const config::ClientCommonConf& clientCfg);

}  // namespace kav::tunnel::client::proxy
