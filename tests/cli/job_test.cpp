/*
 * Tests the Slurm job command. Pure helpers make the pieces: a random eight-character job name,
 * the command line with an optional apptainer image, one tunnel line per HTTP port, the four-part
 * shell script, and the split of the sbatch option string. "job run" first asks squeue whether
 * jobs of that name are already queued. If none are, it pipes the script into sbatch, printing the
 * go-live lines before that; "job ls" passes its flags on to squeue. FakeRunner stands in for both
 * programs, so each test reads the exact argv, stdin and output they received.
 */
#include "cli/job.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "kav/build_info.hpp"

namespace kav::cli {
namespace {

using Strings = std::vector<std::string>;

TEST(JobNameTest, EightCharactersFromTheAlphabetAllReachable) {
  EXPECT_EQ(kJobNameAlphabet.size(), 27u);
  // A fixed seed makes the 2000 names (16000 characters) the same on every run, enough for all 27
  // letters to show up.
  std::mt19937_64 rng(42);
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string name = randomJobName(rng);
    ASSERT_EQ(name.size(), 8u);
    for (char c : name) {
      ASSERT_NE(kJobNameAlphabet.find(c), std::string_view::npos) << name;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), kJobNameAlphabet.size());
  // Vowels, y and the digits 0, 1 and 3 never appear.
  for (char c : std::string("aeiouy013")) EXPECT_FALSE(seen.count(c)) << c;
}

TEST(JobScriptTest, CommandLine) {
  struct Case {
    std::string image;
    Strings args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {"python", "train.py"}, "python train.py"},
           {"", {"sh", "-c", "echo a b"}, "sh -c echo a b"},  // not quoted on purpose
           {"", {}, ""},
           {"pytorch/pytorch:2",
            {"python", "train.py"},
            "apptainer run docker://pytorch/pytorch:2 python train.py"},
           {"alpine", {}, "apptainer run docker://alpine "},
       }) {
    EXPECT_EQ(buildCommand(c.image, c.args), c.want);
  }
}

TEST(JobScriptTest, TunnelLinesAndGoLiveLines) {
  std::ostringstream out;
  // One backgrounded vove line per port, named job-NAME-PORT and joined by newlines with no final
  // newline; a go-live line per port goes to out.
  std::string lines = buildHTTP(out, {8080, 9090}, "bcdfghjk");
  std::string host = build::TunnelHost;
  EXPECT_EQ(lines,
            "vove http -s " + host +
                ":443 -p wss --user kav -n job-bcdfghjk-8080 --custom_domain job-bcdfghjk-8080." +
                host + " -l 8080 &\n" + "vove http -s " + host +
                ":443 -p wss --user kav -n job-bcdfghjk-9090 --custom_domain job-bcdfghjk-9090." +
                host + " -l 9090 &");
  EXPECT_EQ(out.str(), "You're ready to go live at https://job-bcdfghjk-8080." + host + "\n" +
                           "You're ready to go live at https://job-bcdfghjk-9090." + host + "\n");

  std::ostringstream none;
  // No ports give no lines and print nothing.
  EXPECT_EQ(buildHTTP(none, {}, "bcdfghjk"), "");
  EXPECT_EQ(none.str(), "");
}

TEST(JobScriptTest, FourParts) {
  // The shebang, the pre-run lines, the tunnel lines and the command are joined by newlines, so
  // empty parts leave blank lines.
  EXPECT_EQ(buildScript({}, "", "python train.py"), "#!/bin/sh\n\n\npython train.py\n");
  EXPECT_EQ(buildScript({"module load a", "cd /x"}, "t1\nt2", "run"),
            "#!/bin/sh\nmodule load a\ncd /x\nt1\nt2\nrun\n");
}

TEST(JobScriptTest, SlurmPieces) {
  EXPECT_EQ(slurmPieces(""), Strings{});
  EXPECT_EQ(slurmPieces("-p debug"), (Strings{"-p", "debug"}));
  // The split is on each single space, so doubled, leading or trailing spaces yield empty pieces;
  // empty input gives none.
  EXPECT_EQ(slurmPieces("-p  debug"), (Strings{"-p", "", "debug"}));
  EXPECT_EQ(slurmPieces(" --hold "), (Strings{"", "--hold", ""}));
}

// Stands in for squeue and sbatch: records each call, with what the command had printed
// by then, and answers from a table keyed by program name.
struct FakeRunner : ProcessRunner {
  // printedBefore holds what the command had written to out when this call was made, to check
  // output order.
  struct Call {
    Strings argv;
    std::string input;
    bool capture;
    std::string printedBefore;
  };
  std::ostringstream* out = nullptr;
  std::vector<Call> calls;
  std::map<std::string, Result<std::string>> answers;

  // argv[0] picks the answer; unknown programs succeed with empty output.
  Result<std::string> Run(const ProcessCall& call) override {
    calls.push_back({call.Argv, call.Stdin, call.CaptureStdout, out->str()});
    auto it = answers.find(call.Argv[0]);
    return it == answers.end() ? Result<std::string>("") : it->second;
  }
};

struct JobCmdTest : ::testing::Test {
  Global global;
  FakeRunner runner;
  std::ostringstream out;
  std::unique_ptr<Command> root = std::make_unique<Command>("kav", "Manage KAV service.");

  // The job command is mounted under "alpha", so invocations start with "alpha", "job".
  JobCmdTest() {
    runner.out = &out;
    root->SetOut(&out);
    auto alpha = std::make_unique<Command>("alpha", "Alpha.");
    alpha->Add(NewJobCmd(global, runner));
    root->Add(std::move(alpha));
  }
  Result<void> Kav(Strings args) { return Execute(*root, args); }
  // The job name that the duplicate check asked squeue about.
  std::string CheckedName() const { return runner.calls.at(0).argv.at(3); }
};

// Without -n a random 8-character name is used for both squeue and sbatch --job-name. Only
// squeue's output is captured, and the script reaches sbatch on stdin.
TEST_F(JobCmdTest, RunChecksThenSubmitsTheScript) {
  ASSERT_TRUE(Kav({"alpha", "job", "run", "--", "python", "train.py"}));
  ASSERT_EQ(runner.calls.size(), 2u);
  std::string name = CheckedName();
  EXPECT_EQ(name.size(), 8u);
  EXPECT_EQ(runner.calls[0].argv, (Strings{"squeue", "--me", "-n", name, "-o", "%i", "-h"}));
  EXPECT_TRUE(runner.calls[0].capture);
  EXPECT_EQ(runner.calls[0].input, "");
  EXPECT_EQ(runner.calls[1].argv, (Strings{"sbatch", "--job-name", name}));
  EXPECT_FALSE(runner.calls[1].capture);
  EXPECT_EQ(runner.calls[1].input, "#!/bin/sh\n\n\npython train.py\n");
  EXPECT_EQ(out.str(), "");
}

// The -s string is split into pieces placed before --job-name. The -p list is split on commas
// outside double quotes, with the quotes dropped, and --pre-run lines follow it.
TEST_F(JobCmdTest, RunWithEveryFlag) {
  ASSERT_TRUE(Kav({"alpha", "job", "run", "-s", "-p debug  --hold", "-n", "train", "-p",
                   R"(module load x,"echo a,b")", "--pre-run", "cd /work", "--http", "8080,9090",
                   "--image", "alpine", "--", "echo", "hi"}));
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0].argv, (Strings{"squeue", "--me", "-n", "train", "-o", "%i", "-h"}));
  EXPECT_EQ(runner.calls[1].argv,
            (Strings{"sbatch", "-p", "debug", "", "--hold", "--job-name", "train"}));
  std::string host = build::TunnelHost;
  EXPECT_EQ(
      runner.calls[1].input,
      "#!/bin/sh\nmodule load x\necho a,b\ncd /work\n"
      "vove http -s " +
          host + ":443 -p wss --user kav -n job-train-8080 --custom_domain job-train-8080." + host +
          " -l 8080 &\n"
          "vove http -s " +
          host + ":443 -p wss --user kav -n job-train-9090 --custom_domain job-train-9090." + host +
          " -l 9090 &\n"
          "apptainer run docker://alpine echo hi\n");
  // The go-live lines were printed before sbatch ran.
  std::string live = "You're ready to go live at https://job-train-8080." + host + "\n" +
                     "You're ready to go live at https://job-train-9090." + host + "\n";
  EXPECT_EQ(runner.calls[1].printedBefore, live);
  EXPECT_EQ(out.str(), live);
}

TEST_F(JobCmdTest, ImageWithoutArgumentsKeepsTheTrailingBlank) {
  // The trailing blank from buildCommand survives into the submitted script.
  ASSERT_TRUE(Kav({"alpha", "job", "run", "--image", "alpine"}));
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1].input, "#!/bin/sh\n\n\napptainer run docker://alpine \n");
}

TEST_F(JobCmdTest, QueuedJobsOfTheNameAreNotSubmittedAgain) {
  // Non-empty squeue output means the name is queued: sbatch is skipped, no go-live lines print,
  // and the ids follow "Submitted batch job " with the leading spaces and trailing blank line
  // trimmed.
  runner.answers["squeue"] = std::string("  41\n42\n\n");
  ASSERT_TRUE(Kav({"alpha", "job", "run", "-n", "train", "--http", "8080", "--", "true"}));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(out.str(), "Submitted batch job 41\n42\n");
}

TEST_F(JobCmdTest, RunFailuresNameTheProgram) {
  // A squeue failure is prefixed "squeue: " and stops before sbatch.
  runner.answers["squeue"] = Errorf("exit status 1");
  auto r = Kav({"alpha", "job", "run", "--", "true"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "squeue: exit status 1");
  EXPECT_EQ(runner.calls.size(), 1u);

  runner.calls.clear();
  // Output of just a newline counts as no queued job.
  runner.answers["squeue"] = std::string("\n");
  runner.answers["sbatch"] = Errorf(R"(exec: "sbatch": executable file not found in $PATH)");
  r = Kav({"alpha", "job", "run", "--http", "80", "--", "true"});
  ASSERT_FALSE(r);
  // An sbatch failure is prefixed "run: ", and the go-live lines have already printed by then.
  EXPECT_EQ(r.error().Message(), R"(run: exec: "sbatch": executable file not found in $PATH)");
  EXPECT_EQ(runner.calls.size(), 2u);
  EXPECT_NE(out.str().find("You're ready to go live at https://job-"), std::string::npos);
}

TEST_F(JobCmdTest, NonNumericPortFailsBeforeAnythingRuns) {
  // An unparsable port fails naming --http, with no process run.
  auto r = Kav({"alpha", "job", "run", "--http", "80,web", "--", "true"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("--http"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(JobCmdTest, LsArguments) {
  struct Case {
    Strings args;
    Strings want;
  };
  // The -n/--name value becomes "-n NAME", positional ids are joined by commas after -j, and -s
  // pieces go first, empty ones included.
  for (const Case& c : std::vector<Case>{
           {{}, {"squeue"}},
           {{"-n", "train", "17", "18"}, {"squeue", "-n", "train", "-j", "17,18"}},
           {{"19", "-s", "--me  -h", "--name", "x"},
            {"squeue", "--me", "", "-h", "-n", "x", "-j", "19"}},
       }) {
    // A fresh tree per case is mounted directly under root, so the path is just "job ls".
    auto root = std::make_unique<Command>("kav", "Manage KAV service.");
    root->Add(NewJobCmd(global, runner));
    runner.calls.clear();
    Strings args = {"job", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(Execute(*root, args));
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].argv, c.want);
    // ls output is not captured, so squeue prints straight through.
    EXPECT_FALSE(runner.calls[0].capture);
    EXPECT_EQ(runner.calls[0].input, "");
  }
}

TEST_F(JobCmdTest, LsFailure) {
  runner.answers["squeue"] = Errorf("exit status 1");
  auto r = Kav({"alpha", "job", "ls"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "squeue: exit status 1");
}

}  // namespace
}  // namespace kav::cli
