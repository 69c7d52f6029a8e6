/*
 * Tests RunProcess and LookPath: arguments passed through unchanged, input fed while output is
 * read, exit codes and signals turned into messages, PATH searched in order, and output passed
 * straight through when not captured. ProcessPathTest gives each test a temporary folder for
 * scripts and restores PATH afterwards.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kav {
namespace {

namespace fs = std::filesystem;

// The third field set to true asks for standard output to be captured and returned. With false, as
// at the end of this file, the output goes to our own descriptors and the result is empty.
Result<std::string> Capture(std::vector<std::string> argv, std::string input = {}) {
  return RunProcess({std::move(argv), std::move(input), true});
}

TEST(ProcessTest, CapturesStandardOutputAndKeepsEveryArgument) {
  // The word after the script becomes $0, and printf prints each remaining argument followed by |,
  // so the empty argument shows as "||".
  auto out = Capture({"sh", "-c", R"(printf '%s|' "$@")", "sh", "a b", "", "c"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "a b||c|");
}

TEST(ProcessTest, FeedsStandardInput) {
  auto out = Capture({"cat"}, "line one\nline two\n");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "line one\nline two\n");
}

TEST(ProcessTest, EmptyInputReadsEndOfFile) {
  // With no input, cat reads end of file at once and only "done" is printed.
  auto out = Capture({"sh", "-c", "cat; echo done"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
}

// Input and output both larger than a pipe buffer: writing all the input before reading
// would dead-lock against a child that echoes as it reads.
TEST(ProcessTest, LargeInputAndOutputAtOnce) {
  std::string input;
  // Numbered lines until the text reaches 4 MiB.
  for (int i = 0; input.size() < (4 << 20); ++i) input += std::to_string(i) + "\n";
  auto out = Capture({"cat"}, input);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), input.size());
  // EXPECT_TRUE on == avoids printing megabytes of text when it fails.
  EXPECT_TRUE(*out == input);
}

// A child that exits without reading its input must not take us down with SIGPIPE.
TEST(ProcessTest, ChildIgnoringInputIsNotAFailure) {
  // The rest of the input cannot be written, yet the result is success; with a non-zero exit, the
  // exit status is reported rather than the broken pipe.
  auto out = Capture({"true"}, std::string(4 << 20, 'x'));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "");
  auto failed = Capture({"sh", "-c", "exit 4"}, std::string(4 << 20, 'x'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 4");
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // Output before a non-zero exit does not turn it into success, and a death by signal is reported
  // by the signal's name. All four carry the "exit-status" kind.
  for (const Case& c : std::vector<Case>{
           {{"sh", "-c", "exit 1"}, "exit status 1"},
           {{"sh", "-c", "echo partial; exit 255"}, "exit status 255"},
           {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
           {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
       }) {
    auto out = Capture(c.argv);
    ASSERT_FALSE(out) << c.argv[2];
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_TRUE(out.error().Is("exit-status"));
  }
}

class ProcessPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kav-process-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // An unset PATH is saved as empty, so TearDown then leaves PATH set but empty.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_, oldPath_;
};

TEST_F(ProcessPathTest, MissingProgramSaysTheExecutableWasNotFound) {
  // PATH holds only the empty temporary folder, so the lookup finds nothing.
  setenv("PATH", dir_.c_str(), 1);
  auto out = Capture({"sbatch", "--version"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), R"(exec: "sbatch": executable file not found in $PATH)");
  EXPECT_TRUE(out.error().Is("exec-not-found"));

  setenv("PATH", "", 1);
  out = Capture({"sh", "-c", "true"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), R"(exec: "sh": executable file not found in $PATH)");
}

TEST_F(ProcessPathTest, SearchesPathInOrderAndSkipsWhatCannotRun) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  fs::create_directories(dir_ + "/c/tool");  // a folder of that name does not count
  Script("a/tool", "echo a\n", 0644);        // not executable: skipped
  Script("b/tool", "echo b\n");
  // c holds a folder named tool and a holds a non-executable one, so b's tool is chosen before
  // /usr/bin is ever tried.
  setenv("PATH", (dir_ + "/c:" + dir_ + "/a:" + dir_ + "/b:/usr/bin:/bin").c_str(), 1);
  auto found = LookPath("tool");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, dir_ + "/b/tool");
  auto out = Capture({"tool"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "b\n");
}

TEST_F(ProcessPathTest, NameWithSlashIsNotSearched) {
  std::string tool = Script("tool", "echo direct\n");
  setenv("PATH", "", 1);
  // A name with a slash runs directly even with an empty PATH, and if it is missing the stat error
  // is included.
  auto out = Capture({tool});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "direct\n");
  auto missing = LookPath(dir_ + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"" + dir_ + "/nothing\": stat " + dir_ + "/nothing: no such file or directory");
}

// Redirects a standard descriptor into a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd) {
    // saved_ keeps the original descriptor for the destructor to restore. Errors from open and
    // dup2 are not checked.
    saved_ = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    // The descriptor now refers to the file, so the extra one from open can go.
    close(f);
  }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without capture the child writes to our own standard output and error, after
// whatever we had printed but not yet flushed.
TEST_F(ProcessPathTest, PassesOutputThroughInOrder) {
  Result<std::string> out;
  {
    // Both are restored at the end of the block, in reverse order.
    Redirect o(STDOUT_FILENO, dir_ + "/out"), e(STDERR_FILENO, dir_ + "/err");
    std::cout << "ours first\n";
    // cat echoes the "fed" input into the redirected output after "child out".
    out = RunProcess({{"sh", "-c", "echo child out; echo child err >&2; cat"}, "fed\n", false});
    // Flushed before the Redirects restore the descriptors, so nothing buffered reaches the real
    // output.
    std::cout.flush();
  }
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "");
  EXPECT_EQ(Slurp(dir_ + "/out"), "ours first\nchild out\nfed\n");
  EXPECT_EQ(Slurp(dir_ + "/err"), "child err\n");
}

}  // namespace
}  // namespace kav
