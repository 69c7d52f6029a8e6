#pragma once
// Client-wide settings of the tunnel engine. Built in code (no configuration
// file), copied by value into the service, the session and each proxy, and never
// changed once the engine runs.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kav::tunnel::config {

/// Authentication method and which messages carry authentication.
struct BaseConfig {
  std::string AuthenticationMethod = "token";
  bool AuthenticateHeartBeats = false;
  bool AuthenticateNewWorkConns = false;
  bool operator==(const BaseConfig&) const = default;
};

/// Settings of the alternative ("oidc") method; not used with "token".
struct OidcClientConfig {
  std::string OidcClientID;
  std::string OidcClientSecret;
  std::string OidcAudience;
  std::string OidcScope;
  std::string OidcTokenEndpointURL;
  std::map<std::string, std::string> OidcAdditionalEndpointParams;
  bool operator==(const OidcClientConfig&) const = default;
};

/// The shared token: the authentication key and the stream cipher's key.
struct TokenConfig {
  std::string Token;
  bool operator==(const TokenConfig&) const = default;
};

/// The three authentication records; their fields read as fields of the whole
/// (cfg.Token, cfg.AuthenticationMethod).
struct ClientConfig : BaseConfig, OidcClientConfig, TokenConfig {
  bool operator==(const ClientConfig&) const = default;
};

/// Durations are whole seconds. The member initialisers are the defaults, except
/// HTTPProxy, which GetDefaultClientConf reads from the environment.
struct ClientCommonConf : ClientConfig {
  std::string ServerAddr = "0.0.0.0";
  int ServerPort = 7000;
  std::string NatHoleSTUNServer = "stun.cloudflare.com:3478";
  std::int64_t DialServerTimeout = 10;
  std::int64_t DialServerKeepAlive = 7200;
  std::string ConnectServerLocalIP;
  std::string HTTPProxy;
  std::string LogFile = "console";
  std::string LogWay = "console";
  std::string LogLevel = "info";
  std::int64_t LogMaxDays = 3;
  bool DisableLogColor = false;
  std::string AdminAddr = "127.0.0.1";
  int AdminPort = 0;
  std::string AdminUser;
  std::string AdminPwd;
  std::string AssetsDir;
  int PoolCount = 1;
  bool TCPMux = true;
  std::int64_t TCPMuxKeepaliveInterval = 60;
  std::string User;
  std::string DNSServer;
  bool LoginFailExit = true;
  std::vector<std::string> Start;
  std::string Protocol = "tcp";
  int QUICKeepalivePeriod = 10;
  int QUICMaxIdleTimeout = 30;
  int QUICMaxIncomingStreams = 100000;
  bool TLSEnable = true;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSTrustedCaFile;
  std::string TLSServerName;
  bool DisableCustomTLSFirstByte = true;
  std::int64_t HeartbeatInterval = 30;
  std::int64_t HeartbeatTimeout = 90;
  std::map<std::string, std::string> Metas;
  std::int64_t UDPPacketSize = 1500;
  std::vector<std::string> IncludeConfigFiles;
  bool PprofEnable = false;

  /// LogWay "console" when LogFile is exactly "console", else "file".
  void Complete();
  /// Checks, stopping at the first error: heartbeat timeout not below the interval
  /// (when both are set), the protocol name, the folders of included files. Writes
  /// a warning line to `warnings` for each TLS file set while TLS is off.
  Result<void> Validate(std::ostream& warnings) const;
  Result<void> Validate() const;  // warnings to standard output

  bool operator==(const ClientCommonConf&) const = default;
};

/// A fresh record holding every default; HTTPProxy is the value of the environment
/// variable http_proxy (that lower-case name only) at the time of the call.
ClientCommonConf GetDefaultClientConf();

}  // namespace kav::tunnel::config
