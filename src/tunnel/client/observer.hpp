#pragma once
// What a front end may learn of a running service without the engine knowing the front end:
// the proxies the server accepted, the session drops, and the bytes of work connections.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "tunnel/io/tap.hpp"

namespace kav::tunnel::client {

/// Called on the engine's thread, synchronously: an observer must not block. Every method
/// has a default that does nothing.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  /// The server accepted proxy `name` (its NewProxyResp carried no error) and it now runs.
  virtual void ProxyRunning(const std::string& name, const std::string& remoteAddr) {
    (void)name, (void)remoteAddr;
  }
  /// The service lost its session (or a login failed) and keeps trying to log in; err says
  /// why. Called once per loss, not per retry.
  virtual void Reconnecting(const Error& err) { (void)err; }
  /// A work connection of proxy `name` was joined to its local connection: the tap sees the
  /// bytes written to the local service (the visitor's) and read from it. nullptr: no tap.
  virtual std::shared_ptr<io::StreamTap> WorkConnection(const std::string& name) {
    (void)name;
    return nullptr;
  }
};

}  // namespace kav::tunnel::client
