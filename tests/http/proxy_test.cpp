// Requests through a real HTTP proxy (tinyproxy, started here on a free port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/ports.hpp"
#include "http/test_server.hpp"

namespace kav::http {
namespace {

using ::testing::HasSubstr;

class Tinyproxy {
 public:
  Tinyproxy() {
    char tmpl[] = "/tmp/kav-tinyproxy-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = testing::FreePort();
    std::ofstream(dir_ + "/tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "Allow 127.0.0.1\nViaProxyName \"kav-test-proxy\"\nLogLevel Info\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir_ + "/tinyproxy.conf").c_str(), nullptr);
      _exit(127);
    }
    ready_ = testing::WaitForPort(port_, [this] {
      if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
      pid_ = -1;
      return false;
    });
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool Ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};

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
  Tinyproxy proxy_;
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
  setenv("HTTP_PROXY", proxy_.URL().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto r = Where(Options{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Body, HasSubstr("kav-test-proxy"));

  setenv("no_proxy", "localhost,127.0.0.0/8", 1);
  r = Where(Options{});
  unsetenv("HTTP_PROXY");
  unsetenv("no_proxy");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "");
}

TEST_F(ProxyTest, DeadProxyIsATransportFailure) {
  Options o;
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto r = Where(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + srv_.URL() + "/where\": "));
}

}  // namespace
}  // namespace kav::http
