/*
 * Turns what the user typed as a tunnel's local target into a host and a port. The derive
 * functions fill in a default address (localhost, with port 8080 or 2222) and, for HTTP, a scheme.
 * The endpoint functions then parse that text as a URL or as host:port and take the port from it,
 * with 80 or 22 when none can be read. PortLike lets a bare number, or a number after any one
 * leading character, stand for a port on localhost.
 */
#include "cli/tunnel_address.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/url.hpp"

namespace kav::cli {

namespace {

// A whole text of an optional sign and decimal digits that fits in 64 signed bits.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  // from_chars does not accept '+', so one leading '+' is stripped here and a second one is
  // refused. Overflow, an empty rest or any trailing text gives nullopt.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The second try drops the first character whatever it is, so ":3000" and "x3000" both give 3000,
// and ":+3000" does as well.
std::optional<std::int64_t> PortLike(std::string_view addr) {
  if (auto n = ParseInteger(addr)) return n;
  if (!addr.empty()) return ParseInteger(addr.substr(1));
  return std::nullopt;
}

}  // namespace

std::string deriveHTTPForwardAddress(std::string_view addr) {
  if (addr.empty()) return "http://localhost:8080";
  if (auto n = PortLike(addr)) return fmt::format("http://localhost:{}", *n);
  if (addr.find("://") != std::string_view::npos) return std::string(addr);
  return fmt::format("http://{}", addr);
}

std::string deriveTCPForwardAddress(std::string_view addr) {
  if (addr.empty()) return "localhost:2222";
  if (auto n = PortLike(addr)) return fmt::format("localhost:{}", *n);
  return std::string(addr);
}

Result<LocalEndpoint> HTTPLocalEndpoint(std::string_view addr) {
  auto url = ParseURL(deriveHTTPForwardAddress(addr));
  if (!url) return WrapFail("parse address", url.error());
  LocalEndpoint ep{url->Hostname(), 80};
  if (auto port = ParseInteger(url->Port())) ep.port = *port;
  return ep;
}

Result<LocalEndpoint> TCPLocalEndpoint(std::string_view addr) {
  auto hp = SplitHostPort(deriveTCPForwardAddress(addr));
  if (!hp) return WrapFail("parse address", hp.error());
  // For "db:5432" this gives host db, port 5432; a port that is not a number keeps 22.
  LocalEndpoint ep{hp->host, 22};
  if (auto port = ParseInteger(hp->port)) ep.port = *port;
  return ep;
}

}  // namespace kav::cli
