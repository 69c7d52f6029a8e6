#pragma once
// Running other programs: start one found on PATH with arguments, feed its standard
// input, capture or pass through its standard output, pass its standard error through,
// wait for it and report how it ended.
//
// Messages use the runner's own words, the ones users of Go-built tools know:
//   exec: "sbatch": executable file not found in $PATH    (kind "exec-not-found")
//   exit status 1                                          (kind "exit-status")
//   signal: killed                                         (kind "exit-status")
//   fork/exec /usr/bin/x: permission denied                (the start itself failed)

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav {

/// One program run. The child gets our working directory and environment.
struct ProcessCall {
  /// Argv[0] names the program: looked up on PATH unless it holds a slash.
  std::vector<std::string> Argv;
  /// Written to the child's standard input, which is then closed; empty means the child
  /// reads end of file at once.
  std::string Stdin;
  /// True: the child's standard output is collected and returned. False: the child
  /// writes straight to our standard output.
  bool CaptureStdout = false;
};

/// Runs programs for the commands; a seam so tests can replace the real processes.
/// Blocks the calling thread until the child has ended.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  /// The captured standard output (empty when not captured), or the failure: the
  /// program was not found or could not start, or it ended with a non-zero status or
  /// by a signal.
  virtual Result<std::string> Run(const ProcessCall& call) = 0;
};

/// Real processes on posix_spawn. Before a child starts, std::cout, std::cerr and C stdio
/// are flushed, so whatever we printed earlier comes before the child's output.
class RealProcessRunner final : public ProcessRunner {
 public:
  Result<std::string> Run(const ProcessCall& call) override;
};

/// The shared real runner.
ProcessRunner& DefaultProcessRunner();

/// RealProcessRunner().Run(call).
Result<std::string> RunProcess(const ProcessCall& call);

/// The path of the executable that `name` names: name itself when it holds a slash,
/// otherwise the first executable regular file of that name in a PATH folder (an empty
/// folder entry means the working directory).
Result<std::string> LookPath(std::string_view name);

}  // namespace kav
