/*
 * Runs the built kav binary as a child process, with KAV_HOME in a temp dir and KAV_CONFIG unset,
 * and checks its exit status, stdout and stderr. Covered are help, version, unknown commands and
 * flags, and how the home directory and its config.json are prepared before any command runs.
 * Kav() sets KAV_HOME only when a test gives none, and Mode() reads permission bits of created
 * paths.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kav::testing {
namespace {

struct KavTest : ::testing::Test {
  TempDir tmp;
  ProcessResult Kav(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (!env.count("KAV_HOME")) env["KAV_HOME"] = tmp / "home";
    args.insert(args.begin(), BuildPath("src/kav/kav"));
    ProcessOptions opts;
    opts.env = env;
    opts.unset = {"KAV_CONFIG"};
    return RunProcess(args, opts);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    // Returns 0 when stat fails, so a missing directory fails the 0755 check. The mask keeps
    // permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
};

TEST_F(KavTest, BareRootAndGroupPrintHelp) {
  // An unknown word below a group is an error (see FailuresAreOneExecLine), never help.
  for (auto args : {std::vector<std::string>{}, {"alpha"}, {"oxa"}, {"alpha", "deploy"}, {"auth"}}) {
    auto r = Kav(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KavTest, VersionAndAlias) {
  for (const char* v : {"version", "v"}) {
    // Words after version are ignored.
    auto r = Kav({v, "ignored", "args"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kav version 0.1.3 (2024-03-07T03:24:34Z)\n");
  }
}

TEST_F(KavTest, FailuresAreOneExecLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {{{"nosuch"}, "exec: unknown command \"nosuch\" for \"kav\"\n"},
               {{"version", "--bogus"}, "exec: unknown flag: --bogus\n"},
               {{"verison"}, "exec: unknown command \"verison\" for \"kav\"\n\nDid you mean this?\n\tversion\n\n"},
               // Below the root an unknown word fails the same way instead of printing help.
               {{"oxa", "contaner", "ls"},
                "exec: unknown command \"contaner\" for \"kav oxa\"\n\nDid you mean this?\n\tcontainer\n\n"},
               {{"alpha", "deploy", "l"},
                "exec: unknown command \"l\" for \"kav alpha deploy\"\n\nDid you mean this?\n\tls\n\trm\n\n"}};
  for (const auto& c : cases) {
    auto r = Kav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KavTest, HomeChainCreatedWith0755EvenForVersion) {
  std::string home = tmp / "a/b/c";
  auto r = Kav({"version"}, {{"KAV_HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every missing level of the home path is created with mode 0755, even for version.
  for (const std::string& p : {tmp / "a", tmp / "a/b", home}) EXPECT_EQ(Mode(p), 0755u) << p;
}

TEST_F(KavTest, HomeOnAnOrdinaryFileFailsAtTheCredentialsFile) {
  std::string file = tmp / "plain";
  std::ofstream(file) << "x";
  auto r = Kav({"version"}, {{"KAV_HOME", file}});
  EXPECT_EQ(r.status, 1);
  // A home that is a regular file fails when opening config.json below it.
  EXPECT_TRUE(r.err.starts_with("open config file: open " + file + "/config.json: not a directory"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(KavTest, BadCredentialsFileFailsEveryCommand) {
  std::string home = tmp / "home";
  // The first run creates the home. A non-string token or truncated JSON then makes every command
  // fail, including version and the bare root.
  ASSERT_EQ(Kav({"version"}).status, 0);
  for (const char* content : {R"({"token":42})", R"({"token":"cut)"}) {
    std::ofstream(home + "/config.json") << content;
    for (auto args : {std::vector<std::string>{"version"}, {"alpha"}, {}}) {
      auto r = Kav(args);
      EXPECT_EQ(r.status, 1) << content;
      EXPECT_TRUE(r.err.starts_with("json encode: ")) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(KavTest, ConfigInMissingFolderStillCreatesHome) {
  std::string home = tmp / "h";
  // A KAV_CONFIG inside a missing folder does not fail the run, and the home is still created.
  auto r = Kav({"version"}, {{"KAV_HOME", home}, {"KAV_CONFIG", tmp / "nowhere/config.json"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(home), 0755u);
}

}  // namespace
}  // namespace kav::testing
