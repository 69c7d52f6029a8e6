// `kav alpha job` against the one-node Slurm cluster of scripts/slurm-up. Skipped when
// that cluster is not running.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "support/env.hpp"
#include "support/process.hpp"

namespace kav::testing {
namespace {

using Strings = std::vector<std::string>;

// An unset or empty KAV_SLURM_DIR falls back to /tmp/kav-slurm; the pid file and slurm.conf are
// both read from this directory.
std::string SlurmDir() {
  const char* dir = std::getenv("KAV_SLURM_DIR");
  return dir && *dir ? dir : "/tmp/kav-slurm";
}

// The controller we started is running: checked by its recorded PID before asking it
// anything, because Slurm's programs retry for a minute against a missing cluster.
bool ControllerRecorded() {
  std::ifstream pidFile(SlurmDir() + "/pids/slurmctld.pid");
  std::string pid, comm;
  // A missing or empty pid file means no cluster.
  if (!(pidFile >> pid)) return false;
  // /proc/<pid>/comm names the running program, so a stale pid now used by another process does
  // not count as the controller.
  std::ifstream commFile("/proc/" + pid + "/comm");
  return std::getline(commFile, comm) && comm == "slurmctld";
}

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines are dropped and duplicates collapse, so ID lists compare without regard to order.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

struct SlurmTest : ::testing::Test {
  // Set once per suite by SetUpTestSuite; each test's SetUp skips with skipReason while it is
  // false.
  static inline bool up = false;
  static inline std::string skipReason;
  // SLURM_CONF for this suite's programs, put back as it was when the suite ends.
  static inline std::unique_ptr<ScopedEnv> slurmConf;
  TempDir tmp;
  Strings names;  // job names this test used; their jobs are cancelled at the end

  // The pid check comes first, so a missing cluster skips at once. Only then is SLURM_CONF set and
  // squeue asked, with a 30-second limit; a nonzero exit skips with squeue's stderr.
  static void SetUpTestSuite() {
    std::string conf = SlurmDir() + "/slurm.conf";
    if (!ControllerRecorded()) {
      skipReason = "no Slurm cluster running (scripts/slurm-up starts one)";
      return;
    }
    slurmConf = std::make_unique<ScopedEnv>("SLURM_CONF", conf);
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    auto r = RunProcess({"squeue", "-h"}, opts);
    up = r.status == 0;
    if (!up) skipReason = "the Slurm cluster does not answer: " + r.err;
  }

  // Resetting the ScopedEnv puts SLURM_CONF back for the rest of the process.
  static void TearDownTestSuite() { slurmConf.reset(); }

  void SetUp() override {
    if (!up) GTEST_SKIP() << skipReason;
  }
  void TearDown() override {
    // Cancels by name, which also reaches jobs submitted by kav or sbatch under a recorded name.
    for (const std::string& name : names) Run({"scancel", "--name=" + name});
  }

  // A job name of this test, unique across concurrent test processes.
  std::string Name(const std::string& tag) {
    // Example: pid 4321, tag "dup" and no earlier names give "kt4321dup0".
    names.push_back("kt" + std::to_string(getpid()) + tag + std::to_string(names.size()));
    return names.back();
  }

  ProcessResult Run(Strings argv, std::optional<std::string> input = {}) {
    ProcessOptions opts;
    // sbatch writes slurm-<id>.out into the working directory, so output files land in the temp
    // dir. KAV_HOME in the temp dir and KAV_CONFIG unset keep kav on the test's own settings.
    opts.cwd = tmp.path();
    opts.input = std::move(input);
    opts.unset = {"KAV_CONFIG"};
    opts.env = {{"KAV_HOME", tmp / "home"}};
    return RunProcess(argv, opts);
  }
  ProcessResult Kav(Strings args) {
    args.insert(args.begin(), BuildPath("src/kav/kav"));
    return Run(args);
  }
  // The ID in Slurm's "Submitted batch job N" line, or "" when there is none.
  static std::string SubmittedId(const std::string& out) {
    std::smatch m;
    // Anchored at the end, so only a final "Submitted batch job 123\n" line yields "123".
    static const std::regex re("Submitted batch job ([0-9]+)\n$");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
  // Submits a held job directly, bypassing kav's duplicate check.
  std::string HeldJob(const std::string& name) {
    // The script goes in on stdin, and --hold keeps the job queued without running.
    auto r = Run({"sbatch", "--hold", "--job-name", name}, "#!/bin/sh\ntrue\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return SubmittedId(r.out);
  }
  std::string Queued(const std::string& name) {
    // -h drops the header and %i prints bare job IDs one per line, so this is "" when none are
    // queued.
    return Run({"squeue", "-h", "-o", "%i", "-n", name}).out;
  }
};

// --wait makes sbatch return when the job has ended, so no polling is needed.
TEST_F(SlurmTest, RunsTheCommandLineInTheJobsShell) {
  // The words after "--" form one shell line, "echo hello; echo $((6*7))", so the job's output
  // file reads hello then 42.
  auto r = Kav({"alpha", "job", "run", "-s", "--wait", "-n", Name("run"), "--", "echo hello;",
                "echo", "$((6*7))"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = SubmittedId(r.out);
  ASSERT_NE(id, "") << r.out;
  EXPECT_EQ(Slurp(tmp / ("slurm-" + id + ".out")), "hello\n42\n");
}

TEST_F(SlurmTest, GeneratedNamesDifferPerRun) {
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Without -n kav picks the name; the names are read back through squeue and recorded so that
    // TearDown cancels these jobs.
    auto r = Kav({"alpha", "job", "run", "-s", "--hold", "--", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    ids.insert(SubmittedId(r.out));
  }
  ASSERT_EQ(ids.size(), 2u);
  // Joins the two IDs with a comma for squeue -j.
  std::string list = *ids.begin() + "," + *ids.rbegin();
  std::set<std::string> jobNames = Lines(Run({"squeue", "-h", "-o", "%j", "-j", list}).out);
  for (const std::string& n : jobNames) names.push_back(n);
  ASSERT_EQ(jobNames.size(), 2u);
  for (const std::string& n : jobNames)
    EXPECT_TRUE(std::regex_match(n, std::regex("[b-z2-9]{8}"))) << n;
}

TEST_F(SlurmTest, QueuedNameIsNotSubmittedTwice) {
  std::string name = Name("dup");
  auto first = Kav({"alpha", "job", "run", "-s", "--hold", "-n", name, "--", "true"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string id = SubmittedId(first.out);
  ASSERT_NE(id, "");

  // A queued job of this name already exists, so no new job is made even with different flags; the
  // existing ID is printed in sbatch's own wording.
  auto again = Kav({"alpha", "job", "run", "-n", name, "--http", "8080", "--", "true"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Submitted batch job " + id + "\n");
  EXPECT_EQ(Queued(name), id + "\n");
}

// Only the user's own jobs count: another user's job of the same name neither stops the
// submission nor has its ID printed as ours.
TEST_F(SlurmTest, AnotherUsersJobOfTheSameNameIsNotOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "submitting as another user needs root";
  std::string name = Name("other");
  auto other = Run({"sbatch", "--uid=nobody", "--hold", "--job-name", name}, "#!/bin/sh\ntrue\n");
  ASSERT_EQ(other.status, 0) << other.err;
  std::string theirs = SubmittedId(other.out);
  ASSERT_NE(theirs, "") << other.out;
  // Confirms the first job is owned by nobody before kav is run.
  ASSERT_EQ(Run({"squeue", "-h", "-o", "%u", "-j", theirs}).out, "nobody\n");

  auto r = Kav({"alpha", "job", "run", "-s", "--hold", "-n", name, "--", "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ours = SubmittedId(r.out);
  ASSERT_NE(ours, "") << r.out;
  EXPECT_NE(ours, theirs);
  EXPECT_EQ(Lines(Queued(name)), (std::set<std::string>{theirs, ours}));

  // Our own job of that name, though, is found.
  auto again = Kav({"alpha", "job", "run", "-n", name, "--", "true"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Submitted batch job " + ours + "\n");
}

TEST_F(SlurmTest, AllQueuedIdsOfTheNameArePrinted) {
  std::string name = Name("many");
  // Both jobs come straight from sbatch. kav's output is the 20-character "Submitted batch job "
  // prefix followed by the IDs on separate lines, so substr(20) leaves just the IDs.
  std::set<std::string> ids = {HeldJob(name), HeldJob(name)};
  ASSERT_EQ(ids.size(), 2u);
  auto r = Kav({"alpha", "job", "run", "-n", name, "--", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Submitted batch job ")) << r.out;
  EXPECT_EQ(Lines(r.out.substr(20)), ids);
  EXPECT_EQ(Lines(Queued(name)), ids);
}

TEST_F(SlurmTest, SubmittedScriptHoldsPreRunAndTunnelLines) {
  std::string name = Name("http");
  // -p adds lines run before the command; commas split entries except inside double quotes. So the
  // first value gives "module load a" and "echo b, c", and the second adds "cd /tmp".
  auto r = Kav({"alpha", "job", "run", "-s", "--hold", "-n", name, "--http", "8080,9090", "-p",
                R"(module load a,"echo b, c")", "-p", "cd /tmp", "--", "python", "train.py"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = SubmittedId(r.out);
  ASSERT_NE(id, "") << r.out;
  std::string live = "You're ready to go live at https://job-" + name;
  std::istringstream out(r.out);
  std::string line;
  for (const char* port : {"8080", "9090"}) {
    ASSERT_TRUE(std::getline(out, line));
    // Each --http port gets one line on stdout naming job-<name>-<port> under a domain.
    EXPECT_TRUE(line.starts_with(live + "-" + port + ".")) << line;
  }
  std::string script = Run({"scontrol", "write", "batch_script", id, "-"}).out;
  // \1 makes every tunnel use the same server host, and the custom domain end with that host. Each
  // tunnel runs in the background before the user's command.
  std::regex want(
      "#!/bin/sh\nmodule load a\necho b, c\ncd /tmp\n"
      "vove http -s (\\S+):443 -p wss --user kav -n job-" +
      name + "-8080 --custom_domain job-" + name +
      "-8080\\.\\1 -l 8080 &\n"
      "vove http -s \\1:443 -p wss --user kav -n job-" +
      name + "-9090 --custom_domain job-" + name +
      "-9090\\.\\1 -l 9090 &\n"
      "python train.py\n");
  EXPECT_TRUE(std::regex_match(script, want)) << script;
}

TEST_F(SlurmTest, DryRunShowsWhatSlurmReceives) {
  std::string name = Name("dry");
  // The -s value is split on blanks into sbatch arguments. The dry run shows "--comment=it's"
  // shell-quoted as '--comment=it'\''s', and Slurm receives it unchanged.
  Strings args = {"alpha", "job",  "run", "-s",    "--hold --comment=it's", "-n",       name,
                  "--http", "8080", "-p",  "cd /tmp", "--",                    "python", "train.py"};
  Strings dry = args;
  dry.insert(dry.begin() + 3, "--dry-run");
  auto d = Kav(dry);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(Queued(name), "");  // nothing was submitted

  auto r = Kav(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = SubmittedId(r.out);
  ASSERT_NE(id, "") << r.out;
  std::string first = d.out.substr(0, d.out.find('\n') + 1);
  EXPECT_EQ(first, "sbatch --hold '--comment=it'\\''s' --job-name " + name + "\n");
  // Everything after the sbatch line must equal the batch script Slurm stored for the real job.
  EXPECT_EQ(d.out.substr(first.size()), Run({"scontrol", "write", "batch_script", id, "-"}).out);
  EXPECT_NE(Run({"scontrol", "show", "job", id}).out.find("Comment=it's"), std::string::npos);
}

TEST_F(SlurmTest, LsSelectsByNameAndIds) {
  std::string name = Name("ls");
  std::string a = HeldJob(name), b = HeldJob(name), c = HeldJob(name);
  // The -s value goes to squeue, so "-h -o %i" prints bare IDs. The name plus IDs a and c select
  // two of the three jobs.
  auto r = Kav({"alpha", "job", "ls", "-s", "-h -o %i", "-n", name, a, c});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::set<std::string>{a, c}));

  r = Kav({"alpha", "job", "ls", "--name", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("JOBID"), std::string::npos) << r.out;
  // The default squeue output is a JOBID header plus the three jobs: four lines.
  EXPECT_EQ(Lines(r.out).size(), 4u) << r.out;
}

TEST_F(SlurmTest, SbatchRefusalsReachTheUser) {
  // An unknown option, and an empty argument from two blanks in a row, which sbatch
  // takes for the name of a script file.
  struct Case {
    std::string slurm, sbatchSays;
  };
  // sbatch's own message reaches stderr, followed by kav's exec line with the exit status, and no
  // job is left queued.
  for (const Case& c : std::vector<Case>{{"--bogus-option", "unrecognized option '--bogus-option'"},
                                         {"--hold  --comment=x", "Unable to open file"}}) {
    std::string name = Name("bad");
    auto r = Kav({"alpha", "job", "run", "-s", c.slurm, "-n", name, "--", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.sbatchSays), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\nexec: run: exit status [0-9]+\n$")))
        << r.err;
    EXPECT_EQ(Queued(name), "");
  }
}

}  // namespace
}  // namespace kav::testing
