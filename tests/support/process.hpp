#pragma once
// Runs a program the way a user would and captures what it printed: for tests that
// drive the real kav and kav-sandbox binaries.

#include <chrono>
#include <map>
#include <optional>
#include <string>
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
  /// Everything it printed on standard output so far (after WaitForLine calls).
  const std::string& output() const { return out_; }
  /// Sends a signal and waits for the exit status (128 + signal when killed by it).
  int Stop(int sig);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace kav::testing
