#pragma once
// URL parsing and host:port splitting with the messages users of Go tools know.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kav {

struct URL {
  std::string Scheme;
  std::string User;  // userinfo, as written
  std::string Host;  // host or host:port, brackets of an IPv6 literal kept
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  /// Host without port and without IPv6 brackets.
  std::string Hostname() const;
  /// The port digits after the host, or "" when there is none.
  std::string Port() const;
};

/// Parses an absolute or relative URL. Fails as `parse "<text>": <reason>`, e.g.
/// `parse "http://h:-5": invalid port ":-5" after host`.
Result<URL> ParseURL(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

/// Splits "host:port", "[v6]:port"; fails as "address X: missing port in address",
/// "address X: too many colons in address", "address X: missing ']' in address", ...
Result<HostPort> SplitHostPort(std::string_view hostport);

/// Joins host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kav
