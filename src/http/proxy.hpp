#pragma once
// Proxy selection from the environment.

#include <functional>
#include <string>
#include <string_view>

namespace kav::http {

/// The proxy settings a client uses. An empty proxy means a direct connection.
struct ProxyConfig {
  std::string HTTPProxy;   // for http:// URLs
  std::string HTTPSProxy;  // for https:// URLs
  std::string NoProxy;     // comma-separated hosts, domains, addresses or CIDR blocks; "*" = all

  /// The proxy for a URL scheme ("http" or "https"), "" for none.
  const std::string& For(std::string_view scheme) const;
};

/// Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY; each name in upper case first, then
/// in lower case. When REQUEST_METHOD is set (the process runs as a CGI script) the
/// upper-case HTTP_PROXY is ignored, because a web server fills it from the "Proxy"
/// request header. getenv is replaceable for tests.
ProxyConfig ProxyFromEnvironment(const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace kav::http
