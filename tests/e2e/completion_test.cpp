#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kav::testing {
namespace {

// Sources the generated script in a real bash and asks what it offers for a command line.
std::string Offers(const std::string& script, const std::string& line) {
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

}  // namespace
}  // namespace kav::testing
