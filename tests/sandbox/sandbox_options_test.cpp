/*
 * Tests the sandbox command-line parser and the Sandbox start-up that runs every service from the
 * parsed options. ParseArgs takes the arguments without the program name and returns either
 * options or an error with a message. Sandbox::Start builds the services and exposes the listen
 * lines and warnings for the caller to print. Setting ports to 0 lets the tests bind free ports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/sandbox.hpp"
#include "support/process.hpp"

namespace kav::sandbox {
namespace {

using ::testing::HasSubstr;

// With no arguments the parser gives the loopback host, account port 17080, workload port 17081,
// no instance-types file and help off.
TEST(SandboxOptions, DefaultsMatchTheSandboxBuild) {
  auto o = ParseArgs({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Host, "127.0.0.1");
  EXPECT_EQ(o->AccountPort, 17080);
  EXPECT_EQ(o->WorkloadPort, 17081);
  EXPECT_EQ(o->InstanceTypesFile, "");
  EXPECT_FALSE(o->Help);
}

TEST(SandboxOptions, FlagsAndErrors) {
  // Flags accept both "--flag value" and "--flag=value". Repeated --user flags accumulate in
  // order, and 0 is a valid port.
  auto o = ParseArgs({"--host", "::1", "--account-port=0", "--user", "a@b:c", "--user=d@e:f",
                      "--users", "u.json", "--workload-port", "0", "--instance-types=t.json"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Host, "::1");
  EXPECT_EQ(o->AccountPort, 0);
  EXPECT_EQ(o->Users, (std::vector<std::string>{"a@b:c", "d@e:f"}));
  EXPECT_EQ(o->UsersFile, "u.json");
  EXPECT_EQ(o->WorkloadPort, 0);
  EXPECT_EQ(o->InstanceTypesFile, "t.json");
  EXPECT_TRUE(ParseArgs({"-h"})->Help);

  // Tunnel fault flags: bare switches set booleans, go-away-after takes fractional seconds (1.5
  // becomes 1500 ms), and the flood and slow-link options take integers.
  auto f = ParseArgs({"--tunnel-stall-after-accept", "--tunnel-stall-after-tls", "--tunnel-ping-flood",
                      "--tunnel-go-away-after", "1.5", "--tunnel-req-work-conn-flood=100",
                      "--tunnel-open-streams-flood", "7", "--tunnel-slow-link", "32768"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->Tunnel.StallAfterAccept);
  EXPECT_TRUE(f->Tunnel.StallAfterTLS);
  EXPECT_TRUE(f->Tunnel.PingFlood);
  EXPECT_EQ(f->Tunnel.GoAwayAfter, std::chrono::milliseconds(1500));
  EXPECT_EQ(f->Tunnel.ReqWorkConnFlood, 100);
  EXPECT_EQ(f->Tunnel.OpenStreamsFlood, 7);
  EXPECT_EQ(f->Tunnel.SlowLinkBytesPerSec, 32768);

  // Each bad argument list must fail with the given text somewhere in its message. The cases are
  // ports above 65535, non-numeric or negative ports, a value flag with no value, unknown flags,
  // stray positional words, a non-number for a numeric flag and a value given to a switch.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--account-port", "70000"}, "invalid port"},
      {{"--account-port", "x1"}, "invalid port"},
      {{"--workload-port", "-1"}, "invalid port"},
      {{"--user"}, "flag needs an argument: --user"},
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"--tunnel-slow-link", "fast"}, "invalid number \"fast\" for --tunnel-slow-link"},
      {{"--tunnel-ping-flood=1"}, "flag takes no argument: --tunnel-ping-flood"},
      {{"extra"}, "unknown argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

// With every port at 0 and one user, the sandbox prints six lines in a fixed order: account,
// workload and tunnel come first and the CA file line comes last. With no users it still starts,
// with one "no users" warning. A malformed --user, a missing users file or a missing
// instance-types file makes the start fail.
TEST(Sandbox, StartsEveryServiceAndReportsBadUsers) {
  testing::TempDir dir;
  SandboxOptions o;
  o.AccountPort = 0;
  o.TunnelPort = o.TunnelHTTPPort = o.TunnelHTTPSPort = 0;
  o.TunnelCAFile = dir / "ca.pem";
  o.WorkloadPort = 0;
  o.Users = {"ann@example.org:x"};
  auto sb = Sandbox::Start(o);
  ASSERT_TRUE(sb) << sb.error().Message();
  auto lines = (*sb)->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("account  http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("workload http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("tunnel   https://127\\.0\\.0\\.1:[0-9]+ host .+"));
  EXPECT_THAT(lines[5], ::testing::StartsWith("tunnel-ca     " + o.TunnelCAFile));
  EXPECT_TRUE((*sb)->Warnings().empty());
  (*sb)->Stop();

  o.Users = {};
  sb = Sandbox::Start(o);
  ASSERT_TRUE(sb);
  ASSERT_EQ((*sb)->Warnings().size(), 1u);
  EXPECT_THAT((*sb)->Warnings()[0], HasSubstr("no users"));

  o.Users = {"broken"};
  EXPECT_FALSE(Sandbox::Start(o));
  o.Users = {};
  o.UsersFile = "/nonexistent/users.json";
  EXPECT_FALSE(Sandbox::Start(o));
  o.UsersFile = "";
  o.InstanceTypesFile = "/nonexistent/types.json";
  EXPECT_FALSE(Sandbox::Start(o));
}

}  // namespace
}  // namespace kav::sandbox
