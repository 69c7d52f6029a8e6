#pragma once
// Routing of HTTP visitors to HTTP tunnels by host name and path prefix.
// Pure bookkeeping, no I/O. Not thread-safe: the tunnel server uses it from its one thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kav::sandbox {

class VhostRouter {
 public:
  /// Routes every (domain, location) pair to proxy; domains are matched without regard to
  /// case, a domain "*.<rest>" matches any one label in front of rest, an empty location list
  /// means "/". All or nothing: when any pair is already routed (to another proxy, or twice
  /// in the list) nothing is added and the error names the conflict.
  Result<void> Add(const std::string& proxy, const std::vector<std::string>& domains,
                   const std::vector<std::string>& locations);
  /// Removes every route of proxy.
  void Remove(const std::string& proxy);
  /// The proxy for a request: host as in HostOnly (lower case, no port), path the request
  /// target's path. Exact domains win over wildcards; among locations the longest prefix wins.
  std::optional<std::string> Lookup(std::string_view host, std::string_view path) const;
  bool Empty() const { return routes_.empty(); }

 private:
  // domain -> location -> proxy
  std::map<std::string, std::map<std::string, std::string>> routes_;
};

}  // namespace kav::sandbox
