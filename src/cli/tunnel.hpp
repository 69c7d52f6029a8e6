#pragma once
// `kav tunnel http|tcp`: publish one local endpoint through the platform's tunnel server.

#include <memory>
#include <string>
#include <vector>

#include "cli/global.hpp"
#include "cli/http_observer.hpp"

namespace kav::cli {

/// State shared by the tunnel commands.
struct TunnelGlobal {
  Global* global;
};

struct TunnelHTTPCmd {
  std::shared_ptr<TunnelGlobal> tunnel;
  std::string Output;
  bool AccessLog = false;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct TunnelTCPCmd {
  std::shared_ptr<TunnelGlobal> tunnel;
  std::string Output;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewTunnelCmd(Global& global);

/// One line of `tunnel http --access-log`: local time, method, path, status, duration
/// ("2026-01-02 15:04:05 GET /index.html 200 1.5ms").
std::string FormatAccessLine(const HTTPExchange& ex);

/// The user ID of token at the built-in account service.
Result<std::string> getUserID(const std::string& token);

/// A random version-4 UUID in canonical lower-case form, from the system's secure source.
std::string NewUUID();

}  // namespace kav::cli
