// Every workload command against a running kav-sandbox, as a user would drive them.
#include <csignal>

#include <gmock/gmock.h>

#include "kav_fixture.hpp"
#include "tolvuser/tolvuser.hpp"

namespace kav::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string URLOf(const std::optional<std::string>& line) {
  if (!line) return "";
  std::string url = line->substr(line->find("http://"));
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  return url;
}

class OXASandbox : public KavHome {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new Background({BuildPath("sandbox/kav-sandbox"), "--account-port", "0", "--workload-port", "0",
                               "--tunnel-port", "0", "--tunnel-http-port", "0", "--tunnel-https-port", "0",
                               "--user", "ann@example.org:pw"});
    account_ = URLOf(sandbox_->WaitForLine("account "));
    workload_ = URLOf(sandbox_->WaitForLine("workload "));
    if (account_.empty() || workload_.empty()) return;
    http::Options o;
    o.Proxy = http::ProxyConfig{};
    auto user = tolvuser::NewClient(account_, o).LoginUser({.Email = "ann@example.org", .Password = "pw"});
    if (user) token_ = user->Token;
  }
  static void TearDownTestSuite() {
    sandbox_->Stop(SIGTERM);
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(token_.empty()) << "sandbox did not start or login failed: " << sandbox_->output();
    Write("config.json", R"({"token":")" + token_ + R"("})");
  }
  // A context on the sandbox with a cluster and account of this test's own.
  void UseContext() {
    account_name_ = "acc-" + std::to_string(++counter_);
    auto r = Kav({"oxa", "ctx", "create", "sb", "-s", workload_, "-c", "c1", "-a", account_name_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The cells of a table's rows, blanks collapsed.
  static std::vector<std::vector<std::string>> Rows(const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(table);
    std::string line, cell;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      auto& row = rows.emplace_back();
      while (cells >> cell) row.push_back(cell);
    }
    return rows;
  }

  static inline Background* sandbox_ = nullptr;
  static inline std::string account_, workload_, token_;
  static inline int counter_ = 0;
  std::string account_name_;
};

TEST_F(OXASandbox, ResourcesAreListed) {
  UseContext();
  auto r = Kav({"oxa", "resource", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = Rows(r.out);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Cluster", "Name", "CPUCores", "CPUModel", "MemoryGB", "GPUCount", "GPUModel"}));
  EXPECT_THAT(r.out, HasSubstr("gpu-t4"));
  EXPECT_THAT(r.out, HasSubstr("NVIDIA"));
  EXPECT_EQ(rows[1][0], "c1");

  // --cluster replaces the context's cluster.
  auto other = Kav({"oxa", "res", "ls", "-c", "c9"});
  EXPECT_THAT(other.out, HasSubstr("\nc9 "));
}

TEST_F(OXASandbox, ContainerRunListRemove) {
  UseContext();
  auto run = Kav({"oxa", "container", "run", "-r", "cpu-small", "-n", "web", "-p", "https:http", "-e", "GREETING=hi",
                  "nginx:1.25", "--", "nginx", "-g", "daemon off;"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "container/web created\nhttps://web-http.kav.localhost -> port/http published\n");

  // Without --name the service makes one up.
  auto unnamed = Kav({"oxa", "con", "run", "busybox", "-r", "cpu-small"});
  ASSERT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_THAT(unnamed.out, MatchesRegex("container/busybox-[a-z0-9]{5} created\n"));
  std::string generated = unnamed.out.substr(10, unnamed.out.find(' ') - 10);

  auto dup = Kav({"oxa", "con", "run", "busybox", "-r", "cpu-small", "-n", "web"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err, "exec: create container: http post response: container \"web\" already exists\n");
  auto unknown = Kav({"oxa", "con", "run", "busybox", "-r", "huge"});
  EXPECT_EQ(unknown.err, "exec: create container: http post response: unknown instance type \"huge\"\n");

  auto list = Kav({"oxa", "con", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = Rows(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  EXPECT_EQ(rows[1], (std::vector<std::string>{"c1", account_name_, generated, "busybox", "running"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"c1", account_name_, "web", "nginx:1.25", "running"}));

  auto rm = Kav({"oxa", "con", "rm", "ghost", "web", generated});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.out, "remove container ghost: http delete response: container \"ghost\" not found\n");
  EXPECT_EQ(rm.err, "exec: 1 of 3 containers not removed\n");
  EXPECT_EQ(Kav({"oxa", "con", "ls"}).out, "Cluster   Account   Name   Image   Status\n");
}

TEST_F(OXASandbox, JobRunListRemove) {
  UseContext();
  auto run = Kav({"oxa", "job", "run", "-r", "gpu-t4", "--count", "2", "-n", "train", "-l", "team=a", "pytorch/pytorch",
                  "--", "python", "train.py"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "job/train created\n");
  auto list = Kav({"oxa", "job", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = Rows(list.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"c1", account_name_, "train", "2", "2"}));

  auto rm = Kav({"oxa", "job", "rm", "x", "train"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.out, "remove job x: http delete response: job \"x\" not found\n");
  EXPECT_EQ(rm.err, "exec: 1 of 2 jobs not removed\n");
  EXPECT_EQ(Rows(Kav({"oxa", "job", "ls"}).out).size(), 1u);
}

TEST_F(OXASandbox, VolumeCredentialsShownOnce) {
  UseContext();
  auto made = Kav({"oxa", "volume", "create", "data", "--service"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, MatchesRegex("volume/data created\n"
                                     "https://u-[a-z0-9]{8}:[A-Za-z0-9]{20}@data-dav\\.kav\\.localhost published\n"
                                     "sftp://u-[a-z0-9]{8}:[A-Za-z0-9]{20}@sftp\\.kav\\.localhost:2022 published\n"
                                     "\u26a0\ufe0f Please remember your password as it cannot be retrieved again\\.\n"));
  auto plain = Kav({"oxa", "vol", "create"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, MatchesRegex("volume/vol-[a-z0-9]{5} created\n"));

  auto list = Kav({"oxa", "vol", "ls"});
  auto rows = Rows(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  EXPECT_EQ(rows[1], (std::vector<std::string>{"c1", account_name_, "data", "ready"}));

  auto rm = Kav({"oxa", "vol", "rm", "a", "data"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.out, "remove volume a: http delete response: volume \"a\" not found\n");
  EXPECT_EQ(rm.err, "exec: 1 of 2 volumes not removed\n");
  EXPECT_EQ(Rows(Kav({"oxa", "vol", "ls"}).out).size(), 2u);
}

TEST_F(OXASandbox, RequiredFlagsWithAndWithoutContext) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } without[] = {
      {{"oxa", "container", "list"}, "exec: required flag(s) \"account\", \"cluster\" not set\n"},
      {{"oxa", "job", "ls", "-c", "c1"}, "exec: required flag(s) \"account\" not set\n"},
      {{"oxa", "vol", "create", "x", "-a", "a"}, "exec: required flag(s) \"cluster\" not set\n"},
      {{"oxa", "con", "run", "busybox"}, "exec: required flag(s) \"account\", \"cluster\", \"resource\" not set\n"},
      {{"oxa", "con", "rm"}, "exec: requires at least 1 arg(s), only received 0\n"},
      {{"oxa", "job", "run"}, "exec: requires at least 1 arg(s), only received 0\n"},
  };
  for (const auto& c : without) {
    auto r = Kav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Both flags given, but no context means no server: the call fails at the transport.
  auto noserver = Kav({"oxa", "con", "ls", "-c", "c1", "-a", "a"});
  EXPECT_EQ(noserver.status, 1);
  EXPECT_THAT(noserver.err, StartsWith("exec: list containers: http get: "));
  auto res = Kav({"oxa", "res", "ls"});
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, StartsWith("exec: list resources: http get: "));
  EXPECT_THAT(res.err, HasSubstr("/api/v1rc1/clusters/-/instanceTypes"));

  UseContext();
  auto withctx = Kav({"oxa", "con", "run", "busybox"});
  EXPECT_EQ(withctx.err, "exec: required flag(s) \"resource\" not set\n");
  EXPECT_EQ(Kav({"oxa", "con", "ls"}).status, 0);

  // Removing the current context takes the defaults away again.
  ASSERT_EQ(Kav({"oxa", "ctx", "rm", "sb"}).status, 0);
  EXPECT_EQ(Kav({"oxa", "con", "ls"}).err, "exec: required flag(s) \"account\", \"cluster\" not set\n");
}

TEST_F(OXASandbox, TokensAndServersThatDoNotWork) {
  UseContext();
  Write("config.json", R"({"token":"forged"})");
  auto forged = Kav({"oxa", "con", "ls"});
  EXPECT_EQ(forged.status, 1);
  EXPECT_EQ(forged.err, "exec: list containers: http get response: unauthorized: unknown or expired token\n");
  Write("config.json", "");
  auto none = Kav({"oxa", "vol", "create", "x"});
  EXPECT_EQ(none.err, "exec: create a volume: http post response: unauthorized: a bearer token is required\n");

  ASSERT_EQ(Kav({"oxa", "ctx", "create", "down", "-s", "http://127.0.0.1:1", "-c", "c", "-a", "a"}).status, 0);
  auto down = Kav({"oxa", "job", "ls"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, StartsWith("exec: list jobs: http get: "));
  auto rm = Kav({"oxa", "job", "rm", "x"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_THAT(rm.out, StartsWith("remove job x: http delete: "));
  EXPECT_EQ(rm.err, "exec: 1 of 1 jobs not removed\n");
}

}  // namespace
}  // namespace kav::testing
