// The proxy steps against real proxies: tinyproxy (HTTP CONNECT with Basic authentication),
// microsocks (SOCKS5 with user name and password, on a port it binds itself and the test
// reads back), and a scripted NTLM proxy.

#include "tunnel/transport/proxy.hpp"

#include <fstream>

#include "../script_stream.hpp"
#include "dial_fixture.hpp"
#include "support/ports.hpp"
#include "support/tinyproxy.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;

class ProxyTest : public DialTest {
 protected:
  void SetUp() override {
    server = std::make_unique<TestServer>(
        io, TestServer::Options{.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  }
  // Dials the test server through proxyURL; the error text, or "" on success (after an echo).
  std::string DialThrough(const std::string& proxyURL) {
    std::string result = "not run";
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = Settings(server->Port());
      cfg.HTTPProxy = proxyURL;
      auto conn = co_await Dial(cfg);
      if (!conn) {
        result = conn.error().Message();
        co_return;
      }
      auto back = co_await Echo(**conn, "through the proxy");
      result = back == "through the proxy" ? "" : "echo: " + back;
      (*conn)->Close();
    });
    return result;
  }

  std::unique_ptr<TestServer> server;
};

TEST_F(ProxyTest, TinyproxyWithBasicAuthentication) {
  kav::testing::Tinyproxy proxy("BasicAuth kav s3cret\n");
  ASSERT_TRUE(proxy.Ready()) << "tinyproxy did not start (scripts/install-deps proxies)";
  auto port = proxy.Port();
  auto base = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(DialThrough("http://kav:s3cret@" + base), "");
  // This tinyproxy answers a missing authorization with 407 and a wrong one with 401; either
  // way the status is reported as received.
  EXPECT_EQ(DialThrough("http://" + base), "DialTcpByHttpProxy error, StatusCode [407]");
  EXPECT_EQ(DialThrough("http://kav:wrong@" + base), "DialTcpByHttpProxy error, StatusCode [401]");
}

TEST_F(ProxyTest, MicrosocksWithUserAndPassword) {
  Child proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0", "-u", "kav", "-P", "s3cret"});
  ASSERT_TRUE(proxy.Started());
  auto port = kav::testing::WaitListeningPort(proxy.pid());
  ASSERT_NE(port, 0) << "microsocks did not start (scripts/install-deps proxies)";
  auto base = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(DialThrough("socks5://kav:s3cret@" + base), "");
  EXPECT_EQ(DialThrough("socks5://kav:wrong@" + base), "socks5: user name/password authentication failed");
  EXPECT_EQ(DialThrough("socks5://" + base), "socks5: no acceptable authentication methods");
}

TEST_F(ProxyTest, NTLMChallengeIsAnsweredOnce) {
  Child proxy({"/usr/bin/python3", std::string(KAV_TEST_SOURCE_DIR) + "/ntlm_proxy.py"});
  ASSERT_TRUE(proxy.Started());
  auto line = proxy.ReadLine();
  ASSERT_TRUE(line.starts_with("port ")) << line;
  auto base = "127.0.0.1:" + line.substr(5);
  EXPECT_EQ(DialThrough("ntlm://kav:Password@" + base), "");
  EXPECT_EQ(proxy.ReadLine(), "ok user=kav domain=");
  EXPECT_EQ(DialThrough("ntlm://Domain%5CUser:Password@" + base), "");
  EXPECT_EQ(proxy.ReadLine(), "ok user=User domain=Domain");
  EXPECT_EQ(DialThrough("ntlm://kav:wrong@" + base), "DialTcpByNTLMHttpProxy error, StatusCode [407]");
  EXPECT_EQ(proxy.ReadLine(), "bad proof for user kav domain ");
  EXPECT_EQ(DialThrough("ntlm://" + base), "DialTcpByNTLMHttpProxy error, StatusCode [407]");
  EXPECT_EQ(proxy.ReadLine(), "no negotiate");
}

// A challenge whose Base64 lacks its padding (43 characters for 32 bytes) decodes whole;
// the decoder's buffer once ended two bytes short (found by fuzz_dial_replies).
TEST(NTLMProxyReplyTest, ChallengeWithoutBase64PaddingIsDecodedWhole) {
  asio::io_context io;
  auto proxy = *ParseProxyURL("http://user:secret@proxy.example:3128");
  auto script = std::make_shared<kav::testing::ScriptStream>(io);
  script->reads.push_back({{}, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAADAAAAAzggIAAQIDBAUGBwg\r\n\r\n"});
  script->reads.push_back({{}, "HTTP/1.1 200 OK\r\n\r\n"});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto r = co_await NTLMConnect(*script, proxy, "tunnel.example:443");
    EXPECT_TRUE(r) << r.error().Message();
  });
  // The answer to the challenge went out: a second CONNECT with an authenticate message.
  EXPECT_NE(script->written.find("Proxy-Authorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos) << script->written;
}

}  // namespace
}  // namespace kav::tunnel::transport
