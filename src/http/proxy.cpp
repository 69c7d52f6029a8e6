/*
 * Builds proxy settings from environment variables, read through a replaceable lookup, and picks
 * the proxy for a URL scheme.
 */
#include "http/proxy.hpp"

#include <cstdlib>

namespace kav::http {

const std::string& ProxyConfig::For(std::string_view scheme) const {
  return scheme == "https" ? HTTPSProxy : HTTPProxy;
}

ProxyConfig ProxyFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto any = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    // An empty upper-case value counts as unset, so the lower-case one is used then.
    return v.empty() ? get(lower) : v;
  };
  ProxyConfig c;
  c.HTTPSProxy = any("HTTPS_PROXY", "https_proxy");
  c.NoProxy = any("NO_PROXY", "no_proxy");
  // Under CGI only the lower-case http_proxy is read, even when it is empty.
  c.HTTPProxy = get("REQUEST_METHOD").empty() ? any("HTTP_PROXY", "http_proxy") : get("http_proxy");
  return c;
}

}  // namespace kav::http
