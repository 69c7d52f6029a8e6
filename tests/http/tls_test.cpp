// TLS: trust from a file or PEM text, verification failures, skipping verification,
// and client certificates (what a Kubernetes API server asks for).
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/scheme_splitter.hpp"
#include "support/env.hpp"
#include "support/ports.hpp"
#include "http/test_server.hpp"
#include "support/tinyproxy.hpp"
#include "support/process.hpp"

namespace kav::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kav-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A CA, a server certificate for 127.0.0.1 and a client certificate, all signed by it.
    std::string script = "set -e; cd '" + dir_ + "'\n" + R"(
k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $k -keyout ca.key -out ca.crt -days 2 -subj /CN=kav-test-ca
openssl req $k -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.crt
openssl req $k -keyout named.key -out named.csr -subj /CN=api.kav.test
printf 'subjectAltName=DNS:api.kav.test\n' > named.ext
openssl x509 -req -in named.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile named.ext -out named.crt
openssl req $k -keyout client.key -out client.csr -subj /CN=kav-client
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile client.ext -out client.crt
)";
    std::string cmd = "bash -c \"$KAV_TLS_SCRIPT\" >/dev/null 2>&1";
    testing::ScopedEnv env("KAV_TLS_SCRIPT", script);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl failed";
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::string File(const char* name) { return dir_ + "/" + name; }

  static void Serve(testing::TestServer& srv) {
    srv->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over tls", "text/plain");
    });
    srv.Start();
  }
  static Result<Response> Get(const Options& base, const std::string& url) {
    Options o = base;
    o.BaseURL = url;
    o.Proxy = ProxyConfig{};
    Client c(o);
    Request req;
    req.Path = "/hello";
    return c.Do(req);
  }

  static inline std::string dir_;
};

TEST_F(TLSTest, ServerVerification) {
  testing::TestServer srv(File("server.crt"), File("server.key"));
  Serve(srv);

  auto r = Get({}, srv.URL());  // the system's trust store does not know our CA
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"" + srv.URL() + "/hello\": "));

  Options file;
  file.TLS.CAFile = File("ca.crt");
  r = Get(file, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "hello over tls");

  Options data;
  data.TLS.CAData = ReadAll(File("ca.crt"));
  r = Get(data, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();

  // Trusting another certificate is not trusting the CA.
  Options wrong_ca;
  wrong_ca.TLS.CAFile = File("client.crt");
  EXPECT_FALSE(Get(wrong_ca, srv.URL()));

  Options skip;
  skip.TLS.InsecureSkipVerify = true;
  r = Get(skip, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(TLSTest, ClientCertificateFromFilesOrText) {
  testing::TestServer srv(File("server.crt"), File("server.key"), File("ca.crt"));
  Serve(srv);
  Options none;
  none.TLS.CAFile = File("ca.crt");
  EXPECT_FALSE(Get(none, srv.URL()));

  Options files = none;
  files.TLS.CertFile = File("client.crt");
  files.TLS.KeyFile = File("client.key");
  auto r = Get(files, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "hello over tls");

  Options text = none;
  text.TLS.CertData = ReadAll(File("client.crt"));
  text.TLS.KeyData = ReadAll(File("client.key"));
  r = Get(text, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(TLSTest, ServerNameReplacesTheURLHost) {
  // The certificate names api.kav.test only; the server is reached by address.
  testing::TestServer srv(File("named.crt"), File("named.key"));
  std::string sni;
  srv->Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    const char* name = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name);
    sni = name ? name : "";
    res.set_content("named", "text/plain");
  });
  srv.Start();

  Options by_address;
  by_address.TLS.CAFile = File("ca.crt");
  EXPECT_FALSE(Get(by_address, srv.URL()));

  Options named = by_address;
  named.TLS.ServerName = "api.kav.test";
  auto r = Get(named, srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "named");
  EXPECT_EQ(sni, "api.kav.test");

  Options other = by_address;
  other.TLS.ServerName = "other.kav.test";
  EXPECT_FALSE(Get(other, srv.URL()));
  // A certificate from another CA still fails with the right name.
  Options wrong_ca = named;
  wrong_ca.TLS.CAFile = File("client.crt");
  EXPECT_FALSE(Get(wrong_ca, srv.URL()));
}

TEST_F(TLSTest, HTTPSThroughAProxyTunnel) {
  testing::TestServer srv(File("server.crt"), File("server.key"));
  Serve(srv);
  testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready()) << "tinyproxy did not start (scripts/install-deps proxies)";
  Options o;
  o.BaseURL = srv.URL();
  o.TLS.CAFile = File("ca.crt");
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = "http://127.0.0.1:1";  // the wrong scheme's proxy is not used
  o.Proxy->HTTPSProxy = proxy.URL();
  Client c(o);
  Request req;
  req.Path = "/hello";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "hello over tls");
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(srv.Port())));
}

// The Authorization header follows a redirect only while scheme, host and port stay those
// first asked: a change of the scheme alone (either way, on one port) drops it.
TEST_F(TLSTest, RedirectThatChangesOnlyTheSchemeDropsAuthorization) {
  std::mutex mu;
  std::vector<std::string> seen;  // "<scheme> <path> <Authorization or -"
  auto record = [&](const char* scheme) {
    return [&, scheme](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(scheme) + " " + req.path + " " +
                     (req.has_header("Authorization") ? req.get_header_value("Authorization") : "-"));
      res.set_content("ok", "text/plain");
    };
  };
  std::string host;  // 127.0.0.1 and the splitter's port
  testing::TestServer plain;
  testing::TestServer tls(File("server.crt"), File("server.key"));
  plain->Get("/echo", record("http"));
  tls->Get("/echo", record("https"));
  plain->Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://" + host + "/echo");
  });
  tls->Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + host + "/echo");
  });
  plain.Start();
  tls.Start();
  testing::SchemeSplitter both(plain.Port(), tls.Port());
  host = "127.0.0.1:" + std::to_string(both.Port());
  for (const char* start : {"http", "https"}) {
    Options o;
    o.BaseURL = std::string(start) + "://" + host;
    o.TLS.CAFile = File("ca.crt");
    o.Token = "secret";
    o.Proxy = ProxyConfig{};
    Client c(o);
    Request req;
    req.Path = std::string(start) == "http" ? "/up" : "/down";
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, "ok");
    req.Path = "/echo";  // unredirected, the token goes out
    ASSERT_TRUE(c.Do(req));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"https /echo -", "http /echo Bearer secret",
                                            "http /echo -", "https /echo Bearer secret"}));
}

// Credentials in the proxy URL answer the proxy's Basic authentication for the CONNECT;
// without them the proxy's 407 fails the request.
TEST_F(TLSTest, HTTPSThroughAProxyThatWantsCredentials) {
  testing::TestServer srv(File("server.crt"), File("server.key"));
  Serve(srv);
  testing::Tinyproxy proxy("BasicAuth kav s3cret\n");
  ASSERT_TRUE(proxy.Ready()) << "tinyproxy did not start (scripts/install-deps proxies)";
  Options o;
  o.BaseURL = srv.URL();
  o.TLS.CAFile = File("ca.crt");
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPSProxy = "http://kav:s3cret@127.0.0.1:" + std::to_string(proxy.Port());
  Request req;
  req.Path = "/hello";
  auto r = Client(o).Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "hello over tls");

  o.Proxy->HTTPSProxy = proxy.URL();
  r = Client(o).Do(req);
  ASSERT_FALSE(r) << r->Status;
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"" + srv.URL() + "/hello\": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("407"));
}

// nghttpd (Debian's nghttp2-server) offers HTTP/2 through ALPN; the client takes it and
// sends its second request on the same connection (nghttpd -v tags its lines with the
// connection's number, "[id=1]", and numbers the streams of a connection 1, 3, 5, ...).
TEST_F(TLSTest, HTTP2WhenTheServerOffersItOnOneConnection) {
  testing::TempDir docs;
  std::ofstream(docs / "hello.txt") << "hello over h2\n";
  testing::Background server({"nghttpd", "-v", "-a", "127.0.0.1", "-d", docs.path(), "0",
                              File("server.key"), File("server.crt")});
  int port = testing::WaitListeningPort(server.pid());
  ASSERT_NE(port, 0) << "nghttpd did not start (scripts/install-deps interop)";
  Options o;
  o.BaseURL = "https://127.0.0.1:" + std::to_string(port);
  o.TLS.CAFile = File("ca.crt");
  o.Proxy = ProxyConfig{};
  Client c(o);
  Request req;
  req.Path = "/hello.txt";
  req.Header.Set("Tolv_token", "");  // an empty field goes out over HTTP/2 as well
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Proto, "HTTP/2.0");
    EXPECT_EQ(r->Body, "hello over h2\n");
  }
  ASSERT_TRUE(server.WaitForLine("(stream_id=3)")) << server.output();
  EXPECT_NE(server.output().find("[id=1]"), std::string::npos);
  EXPECT_EQ(server.output().find("[id=2]"), std::string::npos) << "a second connection";
}

}  // namespace
}  // namespace kav::http
