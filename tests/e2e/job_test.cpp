// `kav alpha job` against stand-in squeue and sbatch programs on PATH: what the real
// binary hands to them, and what the user sees when they fail or are missing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace kav::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct JobShimTest : ::testing::Test {
  TempDir tmp;
  std::string bin = tmp / "bin";

  JobShimTest() { mkdir(bin.c_str(), 0755); }

  // A stand-in program: records its arguments (one per line, between brackets) and its
  // standard input under tmp, then runs body.
  void Shim(const std::string& name, const std::string& body) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >>" << tmp / name
                        << ".args\n"
                        << "/bin/cat >>" << tmp / name << ".stdin\n"
                        << body;
    chmod(path.c_str(), 0755);
  }
  ProcessResult Kav(std::vector<std::string> args) {
    args.insert(args.begin(), BuildPath("src/kav/kav"));
    ProcessOptions opts;
    opts.env = {{"KAV_HOME", tmp / "home"}, {"PATH", bin}};
    opts.unset = {"KAV_CONFIG"};
    return RunProcess(args, opts);
  }
};

TEST_F(JobShimTest, MissingProgramsGiveTheRunnersMessage) {
  const std::string squeueMissing =
      "exec: squeue: exec: \"squeue\": executable file not found in $PATH\n";
  for (auto args : {std::vector<std::string>{"alpha", "job", "run", "--", "true"},
                    {"alpha", "job", "ls", "-n", "x", "1"}}) {
    auto r = Kav(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, squeueMissing);
  }

  Shim("squeue", "");
  auto r = Kav({"alpha", "job", "run", "--http", "8080", "--", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: run: exec: \"sbatch\": executable file not found in $PATH\n");
  EXPECT_TRUE(r.out.starts_with("You're ready to go live at https://job-")) << r.out;
}

TEST_F(JobShimTest, ProgramsGetTheirArgumentsAndTheScript) {
  Shim("squeue", "");
  Shim("sbatch", "echo 'Submitted batch job 7'\n");
  auto r = Kav({"a", "job", "run", "-s", "--hold  -p debug", "-n", "train", "--http", "8080", "-p",
                R"(echo one,"echo two, three")", "--", "python", "train.py", "--lr", "0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(tmp / "squeue.args"), "[--me]\n[-n]\n[train]\n[-o]\n[%i]\n[-h]\n");
  EXPECT_EQ(Slurp(tmp / "squeue.stdin"), "");
  EXPECT_EQ(Slurp(tmp / "sbatch.args"), "[--hold]\n[]\n[-p]\n[debug]\n[--job-name]\n[train]\n");
  std::string script = Slurp(tmp / "sbatch.stdin");
  EXPECT_TRUE(script.starts_with("#!/bin/sh\necho one\necho two, three\nvove http -s ")) << script;
  EXPECT_TRUE(script.ends_with(" -l 8080 &\npython train.py --lr 0.1\n")) << script;
  // Our own line comes before the output sbatch writes straight to the terminal.
  EXPECT_TRUE(r.out.starts_with("You're ready to go live at https://job-train-8080.")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nSubmitted batch job 7\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

// Generated names come from a generator seeded finer than the second: two runs started
// together, just after a second began, name their jobs differently (they seed within that
// second unless a start takes most of it).
TEST_F(JobShimTest, GeneratedNamesDifferBetweenRunsStartedInTheSameSecond) {
  Shim("squeue", "");
  Shim("sbatch", "echo 'Submitted batch job 7'\n");
  std::regex banner("https://job-([a-z0-9]{8})-8080\\.");
  using namespace std::chrono;
  auto now = system_clock::now();
  std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(20));
  // Both started by one shell at once, each writing to its own file.
  const std::string run = BuildPath("src/kav/kav") + " alpha job run --http 8080 -- true";
  ProcessOptions opts;
  opts.env = {{"KAV_HOME", tmp / "home"}, {"PATH", bin}};
  opts.unset = {"KAV_CONFIG"};
  auto both = RunProcess({"/bin/sh", "-c", run + " >" + tmp / "a.out" + " & " + run + " >" + tmp / "b.out" + "; wait"}, opts);
  ASSERT_EQ(both.status, 0) << both.err;
  struct {
    std::string out;
  } a{Slurp(tmp / "a.out")}, b{Slurp(tmp / "b.out")};
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(a.out, ma, banner)) << a.out << "/" << both.err << "/" << both.out;
  ASSERT_TRUE(std::regex_search(b.out, mb, banner)) << b.out;
  EXPECT_NE(ma[1].str(), mb[1].str());
}

TEST_F(JobShimTest, SlurmErrorsReachTheUserBeforeOurs) {
  Shim("squeue", "echo 'squeue: error: Invalid user' >&2; exit 1\n");
  auto r = Kav({"alpha", "job", "run", "--", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "squeue: error: Invalid user\nexec: squeue: exit status 1\n");

  Shim("squeue", "");
  Shim("sbatch", "echo \"sbatch: unrecognized option '$1'\" >&2; exit 255\n");
  r = Kav({"alpha", "job", "run", "-s", "--bogus", "--", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sbatch: unrecognized option '--bogus'\nexec: run: exit status 255\n");
}

TEST_F(JobShimTest, DuplicateCheckOutputIsNotShownButItsIdsAre) {
  Shim("squeue", "echo 12; echo 13\n");
  Shim("sbatch", "");
  auto r = Kav({"alpha", "job", "run", "-n", "train", "--http", "80", "--", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Submitted batch job 12\n13\n");
  EXPECT_FALSE(std::ifstream(tmp / "sbatch.args").good());
}

TEST_F(JobShimTest, LsPassesItsArgumentsAndOutputThrough) {
  Shim("squeue", "echo '  JOBID NAME'\n");
  auto r = Kav({"alpha", "job", "ls", "-n", "train", "-s", "--me -t PD", "11", "12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  JOBID NAME\n");
  EXPECT_EQ(Slurp(tmp / "squeue.args"), "[--me]\n[-t]\n[PD]\n[-n]\n[train]\n[-j]\n[11,12]\n");
}

TEST_F(JobShimTest, NonNumericPortIsTheParsersError) {
  Shim("squeue", "");
  auto r = Kav({"alpha", "job", "run", "--http", "web", "--", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("exec: invalid argument \"web\" for \"--http\" flag")) << r.err;
  EXPECT_FALSE(std::ifstream(tmp / "squeue.args").good());
}

TEST_F(JobShimTest, DryRunPrintsWhatSbatchWouldGetAndRunsNothing) {
  Shim("squeue", "");
  Shim("sbatch", "echo 'Submitted batch job 7'\n");
  std::vector<std::string> args = {"alpha", "job", "run", "-s", "--hold  -p debug", "-n", "it's", "--http",
                                   "8080", "-p", R"(echo one,"cd $HOME")", "--image", "alpine", "--", "python",
                                   "train.py", "--lr", "0.1"};
  auto dry = args;
  dry.insert(dry.begin() + 3, "--dry-run");
  auto d = Kav(dry);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  // Neither squeue nor sbatch ran.
  EXPECT_FALSE(std::ifstream(tmp / "squeue.args").good());
  EXPECT_FALSE(std::ifstream(tmp / "sbatch.args").good());

  ASSERT_EQ(Kav(args).status, 0);
  std::string line = d.out.substr(0, d.out.find('\n') + 1);
  EXPECT_EQ(d.out.substr(line.size()), Slurp(tmp / "sbatch.stdin"));
  // The first line is the sbatch command, quoted for a shell: a shell splits it into
  // exactly the arguments sbatch received.
  ProcessOptions o;
  o.input = "sbatch() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; }\n" + line;
  auto words = RunProcess({"/bin/sh", "-s"}, o);
  ASSERT_EQ(words.status, 0) << words.err;
  EXPECT_EQ(words.out, Slurp(tmp / "sbatch.args"));
  EXPECT_EQ(line, "sbatch --hold '' -p debug --job-name 'it'\\''s'\n");
}

}  // namespace
}  // namespace kav::testing
