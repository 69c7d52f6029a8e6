/*
 * Parses URL text into its parts and splits or joins "host:port" addresses. ParseURL cuts off the
 * fragment, the scheme and the query, in that order, before it reads the authority and path. Parts
 * are kept as written, without percent-decoding, and Host keeps its port and IPv6 brackets for
 * Hostname and Port to take apart.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace kav {

namespace {

// Empty, or a ':' followed only by digits: ":" alone passes, ":80x" fails, and the number's range
// is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error ParseFail(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse {}: {}", Quote(text), why));
}

// The characters a host may hold besides letters and digits.
bool HostChar(char c) {
  // Host keeps its port and brackets, hence ':', '[' and ']'; bytes from 0x80 up pass without
  // decoding.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  // Bracketed, it is the text inside, or all of it after '[' when ']' is missing: "[::1]:80" gives
  // "::1", while "h:443" below gives "h".
  if (h.starts_with('[')) {
    auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A last colon inside the brackets belongs to the address, so "[::1]" has no port; a port with a
  // non-digit also gives "".
  if (h.starts_with('[') && h.find(']') > colon) return "";
  std::string_view port = h.substr(colon);
  return ValidOptionalPort(port) ? std::string(port.substr(1)) : "";
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseFail(text, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so nothing after '#' counts: "a#b:c" is path "a" with fragment
  // "b:c".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Any other character ends the scan with no scheme, so "./a:b" goes on to the path rules.
    if (letter || (i > 0 && other)) continue;
    if (c == ':' && i > 0) {
      u.Scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    } else if (c == ':') {
      return Fail(ParseFail(text, "missing protocol scheme"));
    }
    break;
  }
  // The query is taken after the scheme, so "mailto:a?b" gives opaque path "a" and query "b".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User info ends at the last '@': "//a@b@h" gives User "a@b" and Host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // Colons inside the brackets pass; otherwise the text after the last colon must be a port, so
    // "//h:x" fails.
    if (authority.starts_with('[')) {
      auto end = authority.find(']');
      if (end == std::string_view::npos) return Fail(ParseFail(text, "missing ']' in host"));
      std::string_view port = authority.substr(end + 1);
      if (!ValidOptionalPort(port)) {
        return Fail(ParseFail(text, fmt::format("invalid port {} after host", Quote(port))));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon);
      if (!ValidOptionalPort(port)) {
        return Fail(ParseFail(text, fmt::format("invalid port {} after host", Quote(port))));
      }
    }
    for (char c : authority) {
      if (!HostChar(c)) {
        return Fail(ParseFail(text, fmt::format("invalid character {} in host name", Quote(std::string(1, c)))));
      }
    }
    u.Host = std::string(authority);
  } else if (!u.Scheme.empty() && !rest.starts_with('/')) {
    u.Path = std::string(rest);  // opaque
    return u;
  } else if (u.Scheme.empty()) {
    // A colon before the first slash would read as a scheme: "1a:b" fails, while "1a/b:c" is a
    // path.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(ParseFail(text, "first path segment in URL cannot contain colon"));
    }
  }
  u.Path = std::string(rest);
  return u;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Errorf("address {}: {}", hostport, why);
  };
  // The port is neither checked nor required to be non-empty: "h:" gives host "h" and port "".
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.starts_with('[')) {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The ']' must sit right before that last colon: "[::1]:80:90" is too many colons, "[::1]x:80"
    // a missing port.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // No further '[' may follow the opening one, nor ']' the closing one; without brackets, none may
  // appear at all.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kav
