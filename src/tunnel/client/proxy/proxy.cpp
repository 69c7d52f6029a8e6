/*
 * Builds the proxy object for one definition. NewProxy fills a BaseProxy with the shared session
 * parts and an optional limiter, then looks up a constructor by the definition's record type in a
 * registry built on first use. Every registered kind gets GeneralTCPProxy, whose work-connection
 * handler passes the client token as the encryption key.
 */
#include "tunnel/client/proxy/proxy.hpp"

#include <typeinfo>

#include "tunnel/io/limiter.hpp"

namespace kav::tunnel::client::proxy {

const std::map<std::type_index, ProxyFactory>& proxyFactoryRegistry() {
  // The lambda runs once, on the first call; later calls return the same map.
  static const std::map<std::type_index, ProxyFactory> registry = [] {
    ProxyFactory general = [](BaseProxy base) -> std::unique_ptr<Proxy> {
      return std::make_unique<GeneralTCPProxy>(std::move(base));
    };
    // udp, sudp and xtcp need proxy kinds this engine does not have.
    return std::map<std::type_index, ProxyFactory>{
        {typeid(config::TCPProxyConf), general},    {typeid(config::HTTPProxyConf), general},
        {typeid(config::HTTPSProxyConf), general},  {typeid(config::STCPProxyConf), general},
        {typeid(config::TCPMuxProxyConf), general},
    };
  }();
  return registry;
}

std::unique_ptr<Proxy> NewProxy(const Context& ctx, asio::any_io_executor executor,
                                std::shared_ptr<const config::ProxyConf> cfg,
                                std::shared_ptr<MessageTransporter> msgTransporter,
                                const config::ClientCommonConf& clientCfg) {
  const config::BaseProxyConf& base = cfg->GetBaseConfig();
  BaseProxy bp;
  // For example, a limit of 1048576 bytes in mode "client" gives a limiter with rate and burst
  // both 1048576; mode "server", or a limit of 0, gives none.
  if (std::int64_t limit = base.BandwidthLimit.Bytes();
      limit > 0 && base.BandwidthLimitMode == "client") {
    bp.limiter = std::make_shared<io::Limiter>(static_cast<double>(limit), limit);
  }
  // Taken before cfg is moved into bp, so the lookup below still reaches the definition, which bp
  // now owns.
  const config::ProxyConf& def = *cfg;
  bp.baseProxyConfig = std::move(cfg);
  bp.clientCfg = clientCfg;
  bp.msgTransporter = std::move(msgTransporter);
  bp.xl = FromContextSafe(ctx);
  bp.ctx = ctx;
  bp.executor = executor;

  const auto& registry = proxyFactoryRegistry();
  // A record type with no entry yields nullptr here, which callers must accept as "no proxy".
  auto it = registry.find(std::type_index(typeid(def)));
  if (it == registry.end()) return nullptr;
  return it->second(std::move(bp));
}

asio::awaitable<void> GeneralTCPProxy::InWorkConn(StreamPtr workConn, msg::StartWorkConn m) {
  std::string key = base_.clientCfg.Token;
  co_await base_.HandleTCPWorkConnection(std::move(workConn), std::move(m), std::move(key));
}

}  // namespace kav::tunnel::client::proxy
