// The pure pieces of the sandbox tunnel server: request heads, virtual-host routing,
// certificates and the WebSocket upgrade check.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "sandbox/http_head.hpp"
#include "sandbox/tunnel_cert.hpp"
#include "sandbox/vhost_router.hpp"
#include "sandbox/ws_upgrade.hpp"

namespace kav::sandbox {
namespace {

// The parsed size counts bytes up to and including the blank line and leaves the body unread: here
// the data ends with the four bytes "BODY", so size is data.size() - 4.
TEST(HttpHead, ParsesCompleteHeadAndReportsItsSize) {
  std::string data = "GET /a?b=1 HTTP/1.1\r\nHost: X.Kav.Localhost:17443\r\nUpgrade:  websocket \r\n"
                     "Connection: keep-alive, Upgrade\r\n\r\nBODY";
  std::size_t size = 0;
  auto head = ParseRequestHead(data, &size);
  // The outer expected carries parse errors and the inner optional is empty while the head is
  // still incomplete, so both levels must be checked.
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ(size, data.size() - 4);
  EXPECT_EQ((*head)->Method, "GET");
  EXPECT_EQ((*head)->Target, "/a?b=1");
  // Header names are looked up regardless of case, and the surrounding spaces of " websocket " are
  // trimmed from the value.
  EXPECT_EQ((*head)->Get("upgrade"), "websocket");
  // HasToken matches one comma-separated token of the value, ignoring case, so "keep-alive,
  // Upgrade" contains "upgrade" but not "close".
  EXPECT_TRUE((*head)->HasToken("connection", "upgrade"));
  EXPECT_FALSE((*head)->HasToken("connection", "close"));
  // HostOnly lowercases the Host value and drops its ":17443" port.
  EXPECT_EQ(HostOnly((*head)->Get("Host")), "x.kav.localhost");
}

TEST(HttpHead, IncompleteTooLargeAndMalformed) {
  // A head without its terminating blank line is not an error: the parse succeeds with no head,
  // meaning "read more".
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\n").value(), std::nullopt);
  // Once kMaxHeadSize bytes have arrived without a terminator, the result is an error rather than
  // "incomplete".
  EXPECT_FALSE(ParseRequestHead(std::string(kMaxHeadSize, 'a')).has_value());
  // In order, the cases are: a request line without a version, a protocol other than HTTP, a
  // header line without a colon, a space inside a header name, a bad character in the method, and
  // a control byte inside a header value.
  for (std::string bad : {"GET /\r\n\r\n", "GET / SMTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequestHead(bad).has_value()) << bad;
  }
  // Bare line feeds are tolerated.
  auto lf = ParseRequestHead("GET / HTTP/1.0\nHost: a\n\n");
  ASSERT_TRUE(lf.has_value() && lf->has_value());
  EXPECT_EQ((*lf)->Get("host"), "a");
}

TEST(HttpHead, SetDelAndSerialize) {
  // X-A and x-a are the same header under case-insensitive names, so the single Del below removes
  // both lines.
  auto head = ParseRequestHead("POST /x HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
  ASSERT_TRUE(head.has_value() && head->has_value());
  HttpRequestHead h = **head;
  h.Set("Host", "b.example");
  h.Del("X-A");
  h.Set("X-New", "v");
  // Set replaces an existing header where it stands and appends a new one at the end, so Host
  // keeps its place and X-New comes last.
  EXPECT_EQ(h.Serialize(), "POST /x HTTP/1.1\r\nHost: b.example\r\nX-New: v\r\n\r\n");
}

TEST(HttpHead, HostOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a.B.c", "a.b.c"}, {"a.b.c:8080", "a.b.c"}, {"a.b.c.", "a.b.c"},
               {"[::1]:80", "::1"}, {"[::1]", "::1"},   {"127.0.0.1:5", "127.0.0.1"}};
  for (const auto& c : cases) EXPECT_EQ(HostOnly(c.in), c.want) << c.in;
}

TEST(VhostRouter, ExactWildcardAndLongestLocation) {
  VhostRouter r;
  // "App.Example" and "app.example" name the same host; they coexist because "api" claims the /api
  // location rather than the whole host.
  ASSERT_TRUE(r.Add("web", {"App.Example"}, {}).has_value());
  ASSERT_TRUE(r.Add("api", {"app.example"}, {"/api"}).has_value());
  ASSERT_TRUE(r.Add("any", {"*.example"}, {}).has_value());
  struct Case {
    const char* host;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {{"app.example", "/", "web"},        {"app.example", "/api", "api"},
               {"app.example", "/api/v1", "api"},  {"app.example", "/apix", "web"},
               {"app.example", "/api?x=1", "api"}, {"other.example", "/api", "any"},
               {"a.b.example", "/", std::nullopt}, {"example", "/", std::nullopt},
               {"nothing", "/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(r.Lookup(c.host, c.path), c.want) << c.host << c.path;
}

TEST(VhostRouter, ConflictAddsNothingAndRemoveFreesRoutes) {
  VhostRouter r;
  ASSERT_TRUE(r.Add("one", {"a.example"}, {"/x"}).has_value());
  // "b.example" is free but "a.example" with "/x" is taken, so the whole Add fails, and its error
  // names the clashing domain.
  auto clash = r.Add("two", {"b.example", "a.example"}, {"/x"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().Message().find("a.example"), std::string::npos);
  EXPECT_EQ(r.Lookup("b.example", "/x"), std::nullopt);  // all or nothing
  // A list that repeats a domain, compared without case, is rejected on its own.
  EXPECT_FALSE(r.Add("three", {"c.example", "C.example"}, {}).has_value());  // twice in one list
  r.Remove("one");
  EXPECT_EQ(r.Lookup("a.example", "/x"), std::nullopt);
  // Removing the only owner leaves the router empty, and its routes can be claimed again by
  // another name.
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(r.Add("two", {"a.example"}, {"/x"}).has_value());
}

// Adapts an OpenSSL free function, passed as a template value, into a unique_ptr deleter.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Returns a null pointer when the PEM does not parse. The memory BIO only views pem's bytes and is
// freed before returning.
std::unique_ptr<X509, Deleter<X509_free>> ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, Deleter<X509_free>>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(TunnelCert, ServerCertificateChainsToCAForHostSubdomainsAndLoopback) {
  // The host is given in mixed case and the extra list mixes a DNS name with an IP literal; the
  // checks below expect lowercase matches for both kinds.
  auto certs = GenerateTunnelCertificates("Kav.Localhost", {"extra.test", "10.1.2.3"});
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  auto ca = ReadCert(certs->CACertPEM);
  auto leaf = ReadCert(certs->CertPEM);
  ASSERT_TRUE(ca && leaf);

  // A store holding only the generated CA; the leaf must chain to it for the TLS-server purpose.
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

  for (const char* host : {"kav.localhost", "0a1b-uuid.kav.localhost", "extra.test"}) {
    // The leaf covers the bare host, any single label below it, and the extra DNS name.
    EXPECT_EQ(X509_check_host(leaf.get(), host, 0, 0, nullptr), 1) << host;
  }
  for (const char* host : {"a.b.kav.localhost", "localhost", "evil.test"}) {
    // Names two labels deep, the plain "localhost" and unlisted names are not covered.
    EXPECT_NE(X509_check_host(leaf.get(), host, 0, 0, nullptr), 1) << host;
  }
  for (const char* ip : {"127.0.0.1", "::1", "10.1.2.3"}) {
    // Both loopback addresses are always included, in addition to the extra IP given.
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), ip, 0), 1) << ip;
  }
  // The CA certifies nothing else: each start makes a new one.
  auto again = GenerateTunnelCertificates("kav.localhost");
  ASSERT_TRUE(again.has_value());
  // Two generations never share a CA, so only certificates from the same run verify against it.
  EXPECT_NE(again->CACertPEM, certs->CACertPEM);
  // The key is emitted as PEM; only the marker text is checked.
  EXPECT_NE(certs->KeyPEM.find("PRIVATE KEY"), std::string::npos);
}

TEST(WebSocket, UpgradeChecks) {
  // Builds a request on the tunnel path with the extra headers spliced in before the final blank
  // line; the double dereference relies on the head being complete and valid.
  auto parse = [](const std::string& extra, const std::string& method = "GET") {
    return **ParseRequestHead(method + " /~!gux HTTP/1.1\r\nHost: kav.localhost\r\n" + extra + "\r\n");
  };
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // With a valid method, Upgrade, Connection, key and version 13, the answer is the full 101
  // response, including the accept value derived from the key.
  auto ok = WebSocketUpgradeResponse(parse(good));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The same headers under POST are refused.
  EXPECT_FALSE(WebSocketUpgradeResponse(parse(good, "POST")).has_value());
  // Each pair spoils exactly one part of the good headers: the upgrade protocol, the connection
  // token, the version, and the key, swapped for a different value.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Upgrade: websocket", "Upgrade: h2c"},
           {"Connection: Upgrade", "Connection: keep-alive"},
           {"Version: 13", "Version: 8"},
           {"dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ="}}) {
    std::string req = good;
    req.replace(req.find(from), from.size(), to);
    EXPECT_FALSE(WebSocketUpgradeResponse(parse(req)).has_value()) << to;
  }
}

}  // namespace
}  // namespace kav::sandbox
