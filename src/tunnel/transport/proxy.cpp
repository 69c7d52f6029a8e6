/*
 * Turns a TCP connection to a proxy into a tunnel to a target. ParseProxyURL pulls the scheme,
 * address and optional credentials from the proxy setting, and one of three handshakes then runs
 * over the given Stream. HTTPConnect sends a single CONNECT request. NTLMConnect adds an NTLM
 * round built by the ntlm codec. SOCKS5Connect negotiates a method, authenticates if the server
 * asks, and sends a CONNECT request. Each handshake returns at the first failed write, read or bad
 * answer, and the base64 helpers carry NTLM's binary messages in the header text.
 */
#include "tunnel/transport/proxy.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "tunnel/transport/http_head.hpp"
#include "tunnel/transport/ntlm.hpp"

namespace kav::tunnel::transport {
namespace {

// encoded_size gives the padded length for the input, and the string is cut to what encode
// actually wrote.
std::string base64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  return out;
}

std::vector<std::uint8_t> unbase64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  // decoded_size assumes whole groups of four; text without its padding decodes to up to
  // two bytes more, which decode writes as well.
  std::vector<std::uint8_t> out((in.size() + 3) / 4 * 3);
  auto [n, used] = b64::decode(out.data(), in.data(), in.size());
  out.resize(n);
  return out;
}

// A '%' followed by two hex digits becomes one byte; anything else is copied unchanged, including
// a '%' in the last two positions or followed by non-hex characters. For example, "a%3Ab%zz"
// becomes "a:b%zz".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc{} && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The target is used both in the request line and as the Host value. An empty auth leaves out the
// Proxy-Authorization header, and the extra CRLF ends the head.
std::string connectRequest(const std::string& target, const std::string& auth) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                    "\r\nUser-Agent: Mozilla/5.0\r\n";
  if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  return req + "\r\n";
}

asio::awaitable<Result<>> send(Stream& conn, std::string_view data) {
  if (auto ec = co_await conn.Write(asio::buffer(data.data(), data.size()))) co_return Fail(IOError(ec));
  co_return Result<>{};
}

asio::awaitable<Result<>> send(Stream& conn, const std::vector<std::uint8_t>& data) {
  if (auto ec = co_await conn.Write(asio::buffer(data))) co_return Fail(IOError(ec));
  co_return Result<>{};
}

asio::awaitable<Result<>> recv(Stream& conn, asio::mutable_buffer buf) {
  if (auto ec = co_await ReadFull(conn, buf)) co_return Fail(IOError(ec));
  co_return Result<>{};
}

}  // namespace

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  ProxyURL p;
  // An empty setting yields a default ProxyURL whose empty Addr means no proxy.
  if (text.empty()) return p;
  auto u = ParseURL(text);
  if (!u) return Fail(u.error());
  p.Type = u->Scheme;
  p.Addr = u->Host;
  if (!u->User.empty()) {
    p.HasAuth = true;
    auto colon = u->User.find(':');
    p.User = percentDecode(u->User.substr(0, colon));
    if (colon != std::string::npos) p.Password = percentDecode(u->User.substr(colon + 1));
  }
  return p;
}

asio::awaitable<Result<>> HTTPConnect(Stream& conn, const ProxyURL& proxy, std::string target) {
  std::string auth;
  if (proxy.HasAuth) auth = "Basic " + base64(proxy.User + ":" + proxy.Password);
  if (auto r = co_await send(conn, connectRequest(target, auth)); !r) co_return r;
  std::string buf;
  auto resp = co_await ReadResponseHead(conn, buf);
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) co_return Errorf("DialTcpByHttpProxy error, StatusCode [{}]", resp->status);
  co_return Result<>{};
}

asio::awaitable<Result<>> NTLMConnect(Stream& conn, const ProxyURL& proxy, std::string target) {
  std::string auth;
  if (proxy.HasAuth) {
    // Without credentials the request carries no NTLM header, and only the status check below
    // applies.
    auto neg = ntlm::NegotiateMessage();
    auth = "NTLM " + base64(std::string_view(reinterpret_cast<const char*>(neg.data()), neg.size()));
  }
  if (auto r = co_await send(conn, connectRequest(target, auth)); !r) co_return r;
  std::string buf;
  auto resp = co_await ReadResponseHead(conn, buf);
  if (!resp) co_return Fail(resp.error());
  // There is only one challenge round. A 407 with no NTLM challenge, or one received without
  // credentials, reaches the status check and fails with 407.
  if (resp->status == 407 && proxy.HasAuth) {
    std::string challenge;
    for (const auto& v : resp->All("Proxy-Authenticate")) {
      // The size test skips a bare "NTLM" or any other scheme. If several NTLM values arrive, the
      // last one is used.
      if (v.size() > 5 && EqualFold(v.substr(0, 5), "NTLM ")) challenge = TrimSpace(v.substr(5));
    }
    if (!challenge.empty()) {
      auto parsed = ntlm::ParseChallenge(unbase64(challenge));
      if (!parsed) co_return Fail(parsed.error());
      auto msg = ntlm::AuthenticateMessage(*parsed, {proxy.User, proxy.Password});
      // The 407's body is read off first, so the second CONNECT goes out on the same connection,
      // which NTLM's exchange needs.
      if (auto r = co_await DrainBody(conn, *resp, buf); !r) co_return r;
      auth = "NTLM " + base64(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
      if (auto r = co_await send(conn, connectRequest(target, auth)); !r) co_return r;
      resp = co_await ReadResponseHead(conn, buf);
      if (!resp) co_return Fail(resp.error());
    }
  }
  if (resp->status != 200) co_return Errorf("DialTcpByNTLMHttpProxy error, StatusCode [{}]", resp->status);
  co_return Result<>{};
}

asio::awaitable<Result<>> SOCKS5Connect(Stream& conn, const ProxyURL& proxy, std::string target) {
  auto hp = SplitHostPort(target);
  if (!hp) co_return Fail(hp.error());
  int port = 0;
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  const bool auth = proxy.HasAuth;
  // RFC 1929 sends each length in one byte, so longer values cannot be encoded.
  if (auth && (proxy.User.size() > 255 || proxy.Password.size() > 255)) {
    co_return Errorf("socks5: user name or password too long");
  }
  // The domain-name address form also has a one-byte length.
  if (hp->host.size() > 255) co_return Errorf("socks5: host name too long");

  // The greeting is version 5, a method count, then the methods: 0 for no authentication and 2 for
  // user name and password.
  std::vector<std::uint8_t> hello = auth ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  if (auto r = co_await send(conn, hello); !r) co_return r;
  std::array<std::uint8_t, 2> choice{};
  if (auto r = co_await recv(conn, asio::buffer(choice)); !r) co_return r;
  if (choice[0] != 5) co_return Errorf("socks5: unexpected protocol version {}", choice[0]);
  if (choice[1] == 0xff) co_return Errorf("socks5: no acceptable authentication methods");
  if (choice[1] == 2) {
    if (!auth) co_return Errorf("socks5: server asks for a user name and password");
    // This is the RFC 1929 subnegotiation, version 1; only the status byte of the reply is
    // checked.
    std::vector<std::uint8_t> up{1, static_cast<std::uint8_t>(proxy.User.size())};
    up.insert(up.end(), proxy.User.begin(), proxy.User.end());
    up.push_back(static_cast<std::uint8_t>(proxy.Password.size()));
    up.insert(up.end(), proxy.Password.begin(), proxy.Password.end());
    if (auto r = co_await send(conn, up); !r) co_return r;
    std::array<std::uint8_t, 2> st{};
    if (auto r = co_await recv(conn, asio::buffer(st)); !r) co_return r;
    if (st[1] != 0) co_return Errorf("socks5: user name/password authentication failed");
  } else if (choice[1] != 0) {
    co_return Errorf("socks5: unsupported authentication method {}", choice[1]);
  }

  // The request is version 5, command 1 (CONNECT) and a reserved zero byte, followed by the
  // address.
  std::vector<std::uint8_t> req{5, 1, 0};
  ErrorCode aec;
  // An IP literal is sent as address type 1 (4 bytes) or type 4 (16 bytes). Anything else is sent
  // as a name of type 3, with a length byte before it.
  auto addr = asio::ip::make_address(hp->host, aec);
  if (!aec && addr.is_v4()) {
    req.push_back(1);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!aec && addr.is_v6()) {
    req.push_back(4);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(hp->host.size()));
    req.insert(req.end(), hp->host.begin(), hp->host.end());
  }
  // The port goes big-endian, so 443 is sent as 0x01, 0xBB.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port));
  if (auto r = co_await send(conn, req); !r) co_return r;
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await recv(conn, asio::buffer(head)); !r) co_return r;
  if (head[0] != 5) co_return Errorf("socks5: unexpected protocol version {}", head[0]);
  if (head[1] != 0) {
    // The table is indexed by the RFC 1928 reply code. Index 0 is never reached here, and codes
    // past the table read as "unknown error".
    static constexpr const char* kReplies[] = {
        "succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
        "network unreachable", "host unreachable", "connection refused", "TTL expired",
        "command not supported", "address type not supported"};
    co_return Errorf("socks5: connect failed: {}",
                     head[1] < std::size(kReplies) ? kReplies[head[1]] : "unknown error");
  }
  // head[3] is the bound address type. Its address and the two-byte port are read and dropped, so
  // the tunnel's data starts right after the reply.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    // For a name, one extra byte gives its length before the name and port follow.
    std::uint8_t len = 0;
    if (auto r = co_await recv(conn, asio::buffer(&len, 1)); !r) co_return r;
    rest = std::size_t{len} + 2;
  } else {
    co_return Errorf("socks5: unknown address type {}", head[3]);
  }
  std::vector<std::uint8_t> bound(rest);
  if (auto r = co_await recv(conn, asio::buffer(bound)); !r) co_return r;
  co_return Result<>{};
}

}  // namespace kav::tunnel::transport
