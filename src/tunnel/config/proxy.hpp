#pragma once
// Proxy definitions: one per published endpoint. Every definition implements
// ProxyConf over an embedded BaseProxyConf; the engine uses "tcp" and "http".

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "base/error.hpp"
#include "tunnel/config/bandwidth.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::config {

/// Where the local service is (or which built-in handler replaces it).
struct LocalSvrConf {
  std::string LocalIP;
  std::int64_t LocalPort = 0;
  std::string Plugin;
  std::map<std::string, std::string> PluginParams;
  bool operator==(const LocalSvrConf&) const = default;
};

/// Optional health check of the local service; empty type = none.
struct HealthCheckConf {
  std::string HealthCheckType;
  int HealthCheckTimeoutS = 0;
  int HealthCheckMaxFailed = 0;
  int HealthCheckIntervalS = 0;
  std::string HealthCheckURL;
  std::string HealthCheckAddr;
  bool operator==(const HealthCheckConf&) const = default;
};

struct BaseProxyConf : LocalSvrConf, HealthCheckConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  std::string ProxyProtocolVersion;  // "", "v1" or "v2"
  BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;  // "client" or "server"
  std::map<std::string, std::string> Metas;
  bool operator==(const BaseProxyConf&) const = default;
};

struct DomainConf {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  bool operator==(const DomainConf&) const = default;
};

/// The operations the engine uses on a definition.
class ProxyConf {
 public:
  virtual ~ProxyConf() = default;
  virtual BaseProxyConf& GetBaseConfig() = 0;
  virtual const BaseProxyConf& GetBaseConfig() const = 0;
  /// Fills a fresh registration message. Not sent: the PROXY protocol version, the
  /// local service, the plugin, the health check; a "client" limit mode is left out.
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  /// Local service 127.0.0.1, port 0, no plugin; bandwidth limit mode "client".
  virtual void SetDefaultValues() = 0;
  /// The inverse of MarshalToMsg (for a server side; the client never calls it).
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  /// The client-side checks, stopping at the first error.
  virtual Result<void> ValidateForClient() const = 0;

  /// A copy of the whole record.
  virtual std::unique_ptr<ProxyConf> Clone() const = 0;
  /// Deep comparison: same record type and every field equal.
  virtual bool Equal(const ProxyConf& other) const = 0;
};

namespace detail {
// Clone, Equal and GetBaseConfig for a record type R deriving from ProxyConfBase<R>.
template <class R>
class ProxyConfBase : public ProxyConf, public BaseProxyConf {
 public:
  BaseProxyConf& GetBaseConfig() override { return *this; }
  const BaseProxyConf& GetBaseConfig() const override { return *this; }
  void SetDefaultValues() override;
  std::unique_ptr<ProxyConf> Clone() const override {
    return std::make_unique<R>(static_cast<const R&>(*this));
  }
  bool Equal(const ProxyConf& other) const override {
    auto* o = dynamic_cast<const R*>(&other);
    return o && static_cast<const R&>(*this) == *o;
  }
  bool operator==(const ProxyConfBase& o) const {
    return static_cast<const BaseProxyConf&>(*this) == static_cast<const BaseProxyConf&>(o);
  }

 protected:
  void marshalBase(msg::NewProxy& m) const;
  void unmarshalBase(const msg::NewProxy& m);
  Result<void> validateBase() const;
};
}  // namespace detail

struct TCPProxyConf final : detail::ProxyConfBase<TCPProxyConf> {
  int RemotePort = 0;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  Result<void> ValidateForClient() const override;
  bool operator==(const TCPProxyConf&) const = default;
};

struct HTTPProxyConf final : detail::ProxyConfBase<HTTPProxyConf>, DomainConf {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  std::map<std::string, std::string> Headers;
  std::string RouteByHTTPUser;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  /// Also: at least one of CustomDomains and SubDomain.
  Result<void> ValidateForClient() const override;
  bool operator==(const HTTPProxyConf&) const = default;
};

// The other proxy kinds of the protocol. This program never creates them; they
// exist so that every type name maps to a record of its own.
struct HTTPSProxyConf final : detail::ProxyConfBase<HTTPSProxyConf>, DomainConf {
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  Result<void> ValidateForClient() const override;
  bool operator==(const HTTPSProxyConf&) const = default;
};

struct TCPMuxProxyConf final : detail::ProxyConfBase<TCPMuxProxyConf>, DomainConf {
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string RouteByHTTPUser;
  std::string Multiplexer;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  Result<void> ValidateForClient() const override;
  bool operator==(const TCPMuxProxyConf&) const = default;
};

struct UDPProxyConf final : detail::ProxyConfBase<UDPProxyConf> {
  int RemotePort = 0;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  Result<void> ValidateForClient() const override;
  bool operator==(const UDPProxyConf&) const = default;
};

// Peer-to-peer kinds: a shared key and the users allowed in.
template <class R>
struct PeerProxyConf : detail::ProxyConfBase<R> {
  std::string Sk;
  std::vector<std::string> AllowUsers;

  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  Result<void> ValidateForClient() const override;
  bool operator==(const PeerProxyConf&) const = default;
};
struct STCPProxyConf final : PeerProxyConf<STCPProxyConf> {
  bool operator==(const STCPProxyConf&) const = default;
};
struct XTCPProxyConf final : PeerProxyConf<XTCPProxyConf> {
  bool operator==(const XTCPProxyConf&) const = default;
};
struct SUDPProxyConf final : PeerProxyConf<SUDPProxyConf> {
  bool operator==(const SUDPProxyConf&) const = default;
};

/// The type names: "tcp", "tcpmux", "udp", "http", "https", "stcp", "xtcp", "sudp".
const std::vector<std::string>& ProxyTypes();

/// A new definition of the named type with SetDefaultValues applied (ProxyType set
/// to the name); nullptr for a name not in the table.
std::unique_ptr<ProxyConf> NewConfByType(std::string_view proxyType);

}  // namespace kav::tunnel::config
