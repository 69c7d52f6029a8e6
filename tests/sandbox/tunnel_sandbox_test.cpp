// The tunnel server inside kav-sandbox: its flags, and the program serving a tunnel client.
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "sandbox/sandbox.hpp"
#include "support/process.hpp"
#include "tunnel_client.hpp"

namespace kav::sandbox {
namespace {

using ::testing::HasSubstr;

TEST(SandboxTunnelOptions, FlagsSetTheServerAndItsSwitches) {
  // Flags are accepted both as "--flag value" and as "--flag=value", and "-1" is taken as a value
  // here rather than as a flag.
  auto o = ParseArgs({"--tunnel-port", "0", "--tunnel-http-port=-1", "--tunnel-https-port", "8443",
                      "--tunnel-host", "t.example", "--tunnel-token", "tok", "--tunnel-ca-file",
                      "/tmp/x.pem", "--tunnel-refuse-login", "go away", "--tunnel-no-login-answer",
                      "--tunnel-pong-error=pe", "--tunnel-new-proxy-error", "ne",
                      "--tunnel-start-work-conn-error", "se", "--tunnel-drop-after", "1.5",
                      "--tunnel-new-run-ids", "--tunnel-no-new-proxy-answer",
                      "--tunnel-duplicate-new-proxy-resp"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->TunnelPort, 0);
  EXPECT_EQ(o->TunnelHTTPPort, -1);
  EXPECT_EQ(o->TunnelHTTPSPort, 8443);
  EXPECT_EQ(o->TunnelHost, "t.example");
  EXPECT_EQ(o->TunnelToken, "tok");
  EXPECT_EQ(o->TunnelCAFile, "/tmp/x.pem");
  EXPECT_EQ(o->Tunnel.RefuseLogin, "go away");
  EXPECT_TRUE(o->Tunnel.NoLoginAnswer);
  EXPECT_EQ(o->Tunnel.PongError, "pe");
  EXPECT_EQ(o->Tunnel.NewProxyError, "ne");
  EXPECT_EQ(o->Tunnel.StartWorkConnError, "se");
  // Drop-after is given in seconds and may be fractional: "1.5" becomes 1500 ms.
  EXPECT_EQ(o->Tunnel.DropAfter, std::chrono::milliseconds(1500));
  EXPECT_TRUE(o->Tunnel.NewRunIDs);
  EXPECT_TRUE(o->Tunnel.NoNewProxyAnswer);
  EXPECT_TRUE(o->Tunnel.DuplicateNewProxyResp);

  auto defaults = ParseArgs({});
  ASSERT_TRUE(defaults);
  // With no arguments the tunnel listens on 17443 and sessions are never dropped on a timer (zero
  // delay).
  EXPECT_EQ(defaults->TunnelPort, 17443);
  EXPECT_EQ(defaults->Tunnel.DropAfter.count(), 0);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--tunnel-port", "-1"}, "invalid port"},
      {{"--tunnel-drop-after", "soon"}, "invalid seconds"},
      {{"--tunnel-drop-after", "-2"}, "invalid seconds"},
      {{"--tunnel-new-run-ids=yes"}, "flag takes no argument"},
      {{"--tunnel-token"}, "flag needs an argument: --tunnel-token"},
  };
  for (const auto& c : cases) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

TEST(SandboxTunnelProcess, ServesATunnelClientAndLogsWhatItSaw) {
  testing::TempDir dir;
  // Every port is 0 so the program picks free ones and prints them. The CA file is written into
  // the temporary directory, and every login is refused with a fixed reason.
  testing::Background sb({testing::BuildPath("sandbox/kav-sandbox"), "--account-port", "0",
                          "--tunnel-port", "0", "--tunnel-http-port", "0", "--tunnel-https-port", "0",
                          "--tunnel-host", "kav.localhost", "--tunnel-ca-file", dir / "ca.pem",
                          "--tunnel-refuse-login", "closed for maintenance"});
  // The CA line must appear first, because the CA file is read once the tunnel line has been seen.
  auto line = sb.WaitForLine("tunnel-ca");
  ASSERT_TRUE(line) << sb.output();
  auto tunnelLine = sb.WaitForLine("tunnel   https://");
  ASSERT_TRUE(tunnelLine) << sb.output();
  std::string rest = tunnelLine->substr(tunnelLine->rfind(':') + 1);
  int port = std::stoi(rest);
  EXPECT_THAT(*tunnelLine, HasSubstr(" host kav.localhost"));
  auto ca = ReadFile(dir / "ca.pem");
  ASSERT_TRUE(ca) << ca.error().Message();

  asio::io_context io;
  testing::RunTest(io, [&]() -> asio::awaitable<void> {
    auto [ec, mux] = co_await testing::DialTunnel(io.get_executor(), port, *ca);
    CO_ASSERT_TRUE(!ec);
    // An empty token is used because no --tunnel-token is passed.
    auto login = testing::MakeLogin("", "u-proc");
    auto r = co_await testing::DoLogin(mux, login);
    CO_ASSERT_TRUE(r.has_value());
    // The refusal is delivered as the login answer's Error, not as a failed connection.
    EXPECT_EQ(std::get<1>(*r).Error, "closed for maintenance");
    mux->Close();
  });
  // The program logs the refused login together with the user name it was sent.
  auto logged = sb.WaitForLine("refused: closed for maintenance");
  ASSERT_TRUE(logged) << sb.output();
  EXPECT_THAT(*logged, HasSubstr("tunnel: login of user \"u-proc\""));
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kav::sandbox
