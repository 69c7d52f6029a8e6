/*
 * Builds the default client settings, derives LogWay from LogFile, and checks a settings record,
 * sending TLS warnings to a stream that defaults to standard output.
 */
#include "tunnel/config/client_common.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace kav::tunnel::config {

ClientCommonConf GetDefaultClientConf() {
  ClientCommonConf c;
  if (const char* p = std::getenv("http_proxy")) c.HTTPProxy = p;
  return c;
}

void ClientCommonConf::Complete() { LogWay = LogFile == "console" ? "console" : "file"; }

Result<void> ClientCommonConf::Validate() const { return Validate(std::cout); }

Result<void> ClientCommonConf::Validate(std::ostream& warnings) const {
  // A zero or negative value on either side turns this check off; a timeout of 90 against an
  // interval of 30 passes, and 20 against 30 fails.
  if (HeartbeatTimeout > 0 && HeartbeatInterval > 0 && HeartbeatTimeout < HeartbeatInterval) {
    return Fail(Error("invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"));
  }
  if (!TLSEnable) {
    if (!TLSCertFile.empty()) warnings << "WARNING! tls_cert_file is invalid when tls_enable is false\n";
    if (!TLSKeyFile.empty()) warnings << "WARNING! tls_key_file is invalid when tls_enable is false\n";
    if (!TLSTrustedCaFile.empty()) {
      warnings << "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n";
    }
  }
  if (Protocol != "tcp" && Protocol != "kcp" && Protocol != "quic" && Protocol != "websocket" &&
      Protocol != "wss") {
    return Fail(Error("invalid protocol"));
  }
  namespace fs = std::filesystem;
  for (const auto& entry : IncludeConfigFiles) {
    // Only the folder of each included file must exist, not the file itself; a bare name such as
    // "a.ini" checks the current folder.
    fs::path dir = fs::path(entry).parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return Errorf("include: parse directory of {} failed: {}", entry, ec.message());
    // When exists itself fails it returns false, so that case is also reported as a missing
    // folder.
    if (!fs::exists(abs, ec)) return Errorf("include: directory of {} not exist", entry);
  }
  return {};
}

}  // namespace kav::tunnel::config
