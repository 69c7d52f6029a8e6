// Requests through a real HTTP proxy (tinyproxy, started here on a free port).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/client.hpp"
#include "support/env.hpp"
#include "support/ports.hpp"
#include "http/test_server.hpp"
#include "support/tinyproxy.hpp"

namespace kav::http {
namespace {

using ::testing::HasSubstr;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_->Get("/where", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Via"), "text/plain");
    });
    srv_.Start();
    ASSERT_TRUE(proxy_.Ready()) << "tinyproxy did not start (scripts/install-deps proxies)";
  }
  Result<Response> Where(Options o) {
    o.BaseURL = srv_.URL();
    Client c(o);
    Request req;
    req.Path = "/where";
    return c.Do(req);
  }

  testing::TestServer srv_;
  testing::Tinyproxy proxy_;
};

TEST_F(ProxyTest, RequestGoesThroughTheProxyUnlessExcluded) {
  Options o;
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = proxy_.URL();
  auto r = Where(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Body, HasSubstr("kav-test-proxy"));

  o.Proxy->NoProxy = "127.0.0.1";
  r = Where(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "");

  // Only the proxy of the URL's scheme counts.
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPSProxy = proxy_.URL();
  r = Where(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "");
}

TEST_F(ProxyTest, ProxyFromTheEnvironment) {
  testing::ScopedEnv env;
  env.Set("HTTP_PROXY", proxy_.URL());
  env.Set("http_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);
  env.Set("no_proxy", std::nullopt);
  auto r = Where(Options{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Body, HasSubstr("kav-test-proxy"));

  env.Set("no_proxy", "localhost,127.0.0.0/8");
  r = Where(Options{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "");
}

// A proxy that wants Basic authentication: the user and password of the proxy URL are sent
// to it; without them its 407 is the answer the caller gets.
TEST_F(ProxyTest, CredentialsInTheProxyURLAndA407) {
  testing::Tinyproxy guarded("BasicAuth kav s3cret\n");
  ASSERT_TRUE(guarded.Ready()) << "tinyproxy did not start (scripts/install-deps proxies)";
  Options o;
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = "http://kav:s3cret@127.0.0.1:" + std::to_string(guarded.Port());
  auto r = Where(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_THAT(r->Body, HasSubstr("kav-test-proxy"));

  o.Proxy->HTTPProxy = guarded.URL();
  r = Where(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 407);
}

TEST_F(ProxyTest, DeadProxyIsATransportFailure) {
  testing::ClosedPort closed;
  Options o;
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = "http://127.0.0.1:" + std::to_string(closed.port());
  auto r = Where(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + srv_.URL() + "/where\": "));
}

}  // namespace
}  // namespace kav::http
