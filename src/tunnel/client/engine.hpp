#pragma once
// The engine's entry for the tunnel commands, without the async machinery in the header.

#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/config/proxy.hpp"

namespace kav::tunnel::client {

/// Builds the service for the settings and proxy definitions (by proxy name) and runs it on
/// the calling thread: logs in, keeps the session alive and reconnects. Returns only when the
/// first login fails with LoginFailExit on (that error), or when the service could not be
/// built. The caller sets up the log output with InitLog first.
Result<void> RunEngine(std::map<std::string, std::shared_ptr<const config::ProxyConf>> pxyCfgs,
                       config::ClientCommonConf cfg);

}  // namespace kav::tunnel::client
