#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/process.hpp"

namespace kav::testing {
namespace {

// Sources the generated script in a real bash and asks what it offers for a command line.
std::string Offers(const std::string& script, const std::string& line,
                   std::map<std::string, std::string> env = {}) {
  std::string program = script + R"(
COMP_LINE=")" + line + R"("
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ "$COMP_LINE" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
__kav_complete
printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
)";
  ProcessOptions o;
  o.input = program;
  o.env = std::move(env);
  auto r = RunProcess({"bash", "--norc", "--noprofile", "-s"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Completion, BashScriptOffersCommandsAndAliases) {
  TempDir tmp;
  ProcessOptions o;
  o.env = {{"KAV_HOME", tmp / "home"}};
  auto gen = RunProcess({BuildPath("src/kav/kav"), "completion", "bash"}, o);
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(Offers(gen.out, "kav v"), "version ");
  std::string alpha = Offers(gen.out, "kav alpha ");
  EXPECT_NE(alpha.find("--help"), std::string::npos) << alpha;
  // An alias leads to the same place as the name.
  EXPECT_EQ(Offers(gen.out, "kav a "), alpha);
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto r = RunProcess({BuildPath("src/kav/kav"), "completion", shell}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("version"), std::string::npos) << shell;
  }
}

TEST(Completion, BashOffersContextNamesAndOutputFormatsFromLocalFiles) {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string kav = BuildPath("src/kav/kav");
  std::string dir = kav.substr(0, kav.rfind('/'));
  // The server named by the context does not exist: completion never asks it.
  ProcessOptions o;
  o.env = {{"KAV_HOME", home}};
  ASSERT_EQ(RunProcess({kav, "oxa", "ctx", "create", "prod", "-a", "a", "-c", "c", "-s", "http://127.0.0.1:1"}, o).status, 0);
  ASSERT_EQ(RunProcess({kav, "oxa", "ctx", "create", "dev", "-a", "a", "-c", "c", "-s", "http://127.0.0.1:1"}, o).status, 0);
  auto gen = RunProcess({kav, "completion", "bash"}, o);
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::map<std::string, std::string> env = {{"KAV_HOME", home}, {"PATH", dir + ":/usr/bin:/bin"}};

  EXPECT_EQ(Offers(gen.out, "kav oxa context use ", env), "dev prod ");
  EXPECT_EQ(Offers(gen.out, "kav oxa ctx rm p", env), "prod ");
  EXPECT_EQ(Offers(gen.out, "kav oxa ctx use --", env), "--help ");
  EXPECT_EQ(Offers(gen.out, "kav oxa container list -o ", env), "json table yaml ");
  EXPECT_EQ(Offers(gen.out, "kav oxa res ls --output y", env), "yaml ");
  EXPECT_EQ(Offers(gen.out, "kav alpha deploy ls -o j", env), "json ");
  // Other flags' values and other commands' arguments are left alone.
  EXPECT_EQ(Offers(gen.out, "kav oxa container list -c ", env).find("json"), std::string::npos);
  EXPECT_EQ(Offers(gen.out, "kav oxa context create ", env).find("prod"), std::string::npos);
  // The hidden entry is not offered as a command.
  EXPECT_EQ(Offers(gen.out, "kav _", env).find("__complete"), std::string::npos);
}

TEST(Completion, HiddenEntryReadsOnlyLocalFiles) {
  TempDir tmp;
  ProcessOptions o;
  o.env = {{"KAV_HOME", tmp / "home"}};
  std::string kav = BuildPath("src/kav/kav");
  auto r = RunProcess({kav, "__complete", "oxa", "context", "use", ""}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no contexts file, no names
  r = RunProcess({kav, "__complete", "oxa", "job", "ls", "-o", "t"}, o);
  EXPECT_EQ(r.out, "table\n");
  // It stays out of help and of the generated scripts.
  EXPECT_EQ(RunProcess({kav, "--help"}, o).out.find("__complete"), std::string::npos);
  auto fish = RunProcess({kav, "completion", "fish"}, o);
  EXPECT_NE(fish.out.find("-l output -x -a '(kav __complete"), std::string::npos) << fish.out;
}

}  // namespace
}  // namespace kav::testing
