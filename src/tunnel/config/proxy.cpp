/*
 * Implements the proxy settings types. A shared base converts the common fields to and from a
 * NewProxy message and validates them, and each concrete type adds its own fields to both
 * directions. A name table creates a record for a proxy type name, with the type set and defaults
 * applied. The templates are explicitly instantiated here for every concrete type.
 */
#include "tunnel/config/proxy.hpp"

#include <functional>

namespace kav::tunnel::config {

namespace detail {

template <class R>
void ProxyConfBase<R>::SetDefaultValues() {
  // Resets only the local-service part and the limit mode, and other fields keep their values; a
  // local port of 0 then fails validation unless a plugin is set.
  static_cast<LocalSvrConf&>(*this) = LocalSvrConf{.LocalIP = "127.0.0.1", .LocalPort = 0, .Plugin = "",
                                                   .PluginParams = {}};
  BandwidthLimitMode = "client";
}

template <class R>
void ProxyConfBase<R>::marshalBase(msg::NewProxy& m) const {
  m.ProxyName = ProxyName;
  m.ProxyType = ProxyType;
  m.UseEncryption = UseEncryption;
  m.UseCompression = UseCompression;
  m.BandwidthLimit = BandwidthLimit.String();
  // "client" is the default at the server, so it is not sent.
  m.BandwidthLimitMode = BandwidthLimitMode == "client" ? "" : BandwidthLimitMode;
  m.Group = Group;
  m.GroupKey = GroupKey;
  m.Metas = Metas;
}

template <class R>
void ProxyConfBase<R>::unmarshalBase(const msg::NewProxy& m) {
  ProxyName = m.ProxyName;
  ProxyType = m.ProxyType;
  UseEncryption = m.UseEncryption;
  UseCompression = m.UseCompression;
  // Limit text that does not parse becomes an empty quantity (no limit) rather than an error, so
  // unmarshalling never fails.
  BandwidthLimit = NewBandwidthQuantity(m.BandwidthLimit).value_or(BandwidthQuantity());
  // Mirrors marshalBase: an empty mode in the message means "client".
  BandwidthLimitMode = m.BandwidthLimitMode.empty() ? "client" : m.BandwidthLimitMode;
  Group = m.Group;
  GroupKey = m.GroupKey;
  Metas = m.Metas;
}

template <class R>
Result<void> ProxyConfBase<R>::validateBase() const {
  // An empty version passes; otherwise only "v1" and "v2" are accepted.
  if (!ProxyProtocolVersion.empty() && ProxyProtocolVersion != "v1" && ProxyProtocolVersion != "v2") {
    return Errorf("no support proxy protocol version: {}", ProxyProtocolVersion);
  }
  if (BandwidthLimitMode != "client" && BandwidthLimitMode != "server") {
    return Fail(Error("bandwidth_limit_mode should be client or server"));
  }
  // With a plugin set, the local IP and port are not checked at all.
  if (Plugin.empty()) {
    if (LocalIP.empty()) return Fail(Error("local ip or plugin is required"));
    if (LocalPort <= 0) return Fail(Error("error local_port"));
  }
  // Empty and "tcp" need nothing more, "http" also needs a URL, and any other type is refused.
  if (!HealthCheckType.empty() && HealthCheckType != "tcp") {
    if (HealthCheckType != "http") return Fail(Error("unsupport health check type"));
    if (HealthCheckURL.empty()) return Fail(Error("health_check_url is required for health check type 'http'"));
  }
  return {};
}

// One explicit instantiation for each concrete type, because the template's member definitions are
// in this file.
template class ProxyConfBase<TCPProxyConf>;
template class ProxyConfBase<HTTPProxyConf>;
template class ProxyConfBase<HTTPSProxyConf>;
template class ProxyConfBase<TCPMuxProxyConf>;
template class ProxyConfBase<UDPProxyConf>;
template class ProxyConfBase<STCPProxyConf>;
template class ProxyConfBase<XTCPProxyConf>;
template class ProxyConfBase<SUDPProxyConf>;

}  // namespace detail

namespace {

// At least one of the two must be set; setting both also passes.
Result<void> ValidateDomains(const DomainConf& d) {
  if (d.CustomDomains.empty() && d.SubDomain.empty()) {
    return Fail(Error("custom_domains and subdomain should set at least one of them"));
  }
  return {};
}

}  // namespace

void TCPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(m);
  m.RemotePort = RemotePort;
}
void TCPProxyConf::UnmarshalFromMsg(const msg::NewProxy& m) {
  unmarshalBase(m);
  RemotePort = static_cast<int>(m.RemotePort);
}
Result<void> TCPProxyConf::ValidateForClient() const { return validateBase(); }

void HTTPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Locations = Locations;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPwd;
  m.Headers = Headers;
  m.RouteByHTTPUser = RouteByHTTPUser;
}
void HTTPProxyConf::UnmarshalFromMsg(const msg::NewProxy& m) {
  unmarshalBase(m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  Locations = m.Locations;
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPwd = m.HTTPPwd;
  Headers = m.Headers;
  RouteByHTTPUser = m.RouteByHTTPUser;
}
Result<void> HTTPProxyConf::ValidateForClient() const {
  if (auto r = validateBase(); !r) return r;
  // The domain check runs only after the base checks pass; the HTTPS and TCPMux validators here
  // call validateBase alone.
  return ValidateDomains(*this);
}

void HTTPSProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
}
void HTTPSProxyConf::UnmarshalFromMsg(const msg::NewProxy& m) {
  unmarshalBase(m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
}
Result<void> HTTPSProxyConf::ValidateForClient() const { return validateBase(); }

void TCPMuxProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPwd;
  m.RouteByHTTPUser = RouteByHTTPUser;
  m.Multiplexer = Multiplexer;
}
void TCPMuxProxyConf::UnmarshalFromMsg(const msg::NewProxy& m) {
  unmarshalBase(m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  HTTPUser = m.HTTPUser;
  HTTPPwd = m.HTTPPwd;
  RouteByHTTPUser = m.RouteByHTTPUser;
  Multiplexer = m.Multiplexer;
}
Result<void> TCPMuxProxyConf::ValidateForClient() const { return this->validateBase(); }

void UDPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(m);
  m.RemotePort = RemotePort;
}
void UDPProxyConf::UnmarshalFromMsg(const msg::NewProxy& m) {
  unmarshalBase(m);
  RemotePort = static_cast<int>(m.RemotePort);
}
Result<void> UDPProxyConf::ValidateForClient() const { return validateBase(); }

// Shared by the three peer types, which add the secret key and allowed users to the base fields.
template <class R>
void PeerProxyConf<R>::MarshalToMsg(msg::NewProxy& m) const {
  this->marshalBase(m);
  m.Sk = Sk;
  m.AllowUsers = AllowUsers;
}
template <class R>
void PeerProxyConf<R>::UnmarshalFromMsg(const msg::NewProxy& m) {
  this->unmarshalBase(m);
  Sk = m.Sk;
  AllowUsers = m.AllowUsers;
}
template <class R>
Result<void> PeerProxyConf<R>::ValidateForClient() const {
  return this->validateBase();
}
template struct PeerProxyConf<STCPProxyConf>;
template struct PeerProxyConf<XTCPProxyConf>;
template struct PeerProxyConf<SUDPProxyConf>;

namespace {

// One row per proxy type name; make builds the concrete record.
struct TypeRow {
  const char* name;
  std::unique_ptr<ProxyConf> (*make)();
};
template <class R>
std::unique_ptr<ProxyConf> Make() {
  return std::make_unique<R>();
}
// ProxyTypes reports the names in the order of these rows.
const TypeRow kTypes[] = {
    {"tcp", Make<TCPProxyConf>},   {"tcpmux", Make<TCPMuxProxyConf>}, {"udp", Make<UDPProxyConf>},
    {"http", Make<HTTPProxyConf>}, {"https", Make<HTTPSProxyConf>},   {"stcp", Make<STCPProxyConf>},
    {"xtcp", Make<XTCPProxyConf>}, {"sudp", Make<SUDPProxyConf>},
};

}  // namespace

const std::vector<std::string>& ProxyTypes() {
  // Built once, on the first call, from kTypes, so the name list and the factory always agree.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& row : kTypes) v.emplace_back(row.name);
    return v;
  }();
  return names;
}

std::unique_ptr<ProxyConf> NewConfByType(std::string_view proxyType) {
  for (const auto& row : kTypes) {
    if (proxyType == row.name) {
      // The type name is copied from the table row before SetDefaultValues, which does not touch
      // ProxyType.
      auto conf = row.make();
      conf->GetBaseConfig().ProxyType = row.name;
      conf->SetDefaultValues();
      return conf;
    }
  }
  // An unknown name, or one with different case such as "TCP", gives null rather than an error.
  return nullptr;
}

}  // namespace kav::tunnel::config
