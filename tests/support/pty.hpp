#pragma once
// Runs a program on a pseudo-terminal, as a user at a terminal would: for prompts that
// read from the terminal (passwords without echo) and for Ctrl-C.

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kav::testing {

class PtyProcess {
 public:
  /// Starts argv in a new session whose controlling terminal is a fresh pty; standard
  /// input, output and error all go to it. opts.input and opts.timeout are not used.
  explicit PtyProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~PtyProcess();  // kills the process if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  /// Waits until everything printed so far contains text.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Types bytes at the terminal ("\x03" is Ctrl-C when the terminal has ISIG).
  void Type(const std::string& bytes);
  /// The terminal's local mode flags as the program left them (ECHO, ICANON, ISIG, ...).
  tcflag_t LocalFlags() const;
  /// Waits for the process to end and collects the rest of its output. Returns the exit
  /// status, 128 + the signal number when a signal ended it, -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& Output() const { return out_; }

 private:
  void drain(int timeout_ms);

  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal outlives the process
  int pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
};

}  // namespace kav::testing
