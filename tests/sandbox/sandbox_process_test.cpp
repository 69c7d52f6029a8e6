// The kav-sandbox program: help, start-up lines, a working service, a clean stop.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tolvuser/tolvuser.hpp"

namespace kav {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Path of the built kav-sandbox binary, which these tests run as a child process.
std::string Sandbox() { return testing::BuildPath("sandbox/kav-sandbox"); }

// --help prints usage on stdout and exits 0. An unknown argument exits 2, with the parser's error
// on stderr prefixed by the program name.
TEST(SandboxProcess, HelpAndBadArguments) {
  auto help = testing::RunProcess({Sandbox(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--account-port"));
  EXPECT_THAT(help.out, HasSubstr("--user EMAIL:PASSWORD"));

  auto bad = testing::RunProcess({Sandbox(), "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("kav-sandbox: unknown argument \"--nope\""));
}

TEST(SandboxProcess, ServesUntilSignalled) {
  // For both SIGTERM and SIGINT, the process must serve a real login on its printed account URL
  // and then exit with status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir;
    testing::Background sb({Sandbox(), "--account-port", "0", "--workload-port", "0", "--user",
                            "ann@example.org:pw", "--tunnel-port", "0", "--tunnel-http-port", "0",
                            "--tunnel-https-port", "0", "--tunnel-ca-file", dir / "ca.pem"});
    auto line = sb.WaitForLine("account");
    ASSERT_TRUE(line) << "no account line; output: " << sb.output();
    ASSERT_THAT(*line, StartsWith("account  http://127.0.0.1:"));
    std::string url = line->substr(line->find("http://"));
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();

    http::Options o;
    o.Proxy = http::ProxyConfig{};
    auto u = tolvuser::NewClient(url, o).LoginUser({.Email = "ann@example.org", .Password = "pw"});
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_FALSE(u->Token.empty());

    EXPECT_EQ(sb.Stop(sig), 0) << "signal " << sig;
  }
}

}  // namespace
}  // namespace kav
