#pragma once
// Runs a program the way a user would and captures what it printed: for tests that
// drive the real kav and kav-sandbox binaries.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kav::testing {

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

struct ProcessOptions {
  std::map<std::string, std::string> env;   // set (or, with an empty optional, unset) on top of ours
  std::vector<std::string> unset;           // variables removed from the environment
  std::optional<std::string> input;         // standard input; closed (empty) when absent
  std::string cwd;
  std::chrono::milliseconds timeout{60000}; // the process is killed after this
};

/// Runs argv[0] (a path, or a name found on PATH) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

/// Path of a built program: $KAV_BUILD_DIR/<relative>, e.g. "src/kav/kav".
std::string BuildPath(const std::string& relative);

/// A fresh temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// A background process (a server under test); killed with SIGTERM, then SIGKILL, on destruction.
/// A thread reads its standard output as it comes, so a program that prints a lot never
/// blocks on a full pipe while the test is busy elsewhere.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  int pid() const { return pid_; }
  /// Waits until a line of its standard output contains text; returns that line. Lines
  /// are scanned from byte offset `from` of the output (a value of output().size() taken
  /// earlier waits for a line printed after that moment).
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                         std::size_t from = 0);
  /// Everything it printed on standard output so far (all of it once Stop returned).
  std::string output() const;
  /// Sends a signal and waits for the exit status (128 + signal when killed by it), then
  /// for the rest of its output (a few seconds at most: a child may hold the pipe open).
  int Stop(int sig);

 private:
  void readOutput();

  int pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;      // guarded by mu_
  bool outEnded_ = false;  // guarded by mu_
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
};

}  // namespace kav::testing
