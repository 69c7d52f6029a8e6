/*
 * Starts a program with a fresh pseudo-terminal as its controlling terminal and gathers everything
 * it writes there. The constructor opens the master side and keeps a slave descriptor. It builds
 * the child's environment and argument arrays, then forks; the child starts a new session, opens
 * the slave so it becomes its terminal, and execs. Output reaches out_ only through drain, which
 * WaitForOutput and Wait call in short polling rounds, and Type writes to the master as if keyed
 * in. Wait records the exit status; if the child was never reaped, the destructor kills and reaps
 * it.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kav::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  // O_NOCTTY keeps the test process itself from taking this pty as its own controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error(std::string("open pty: ") + std::strerror(errno));
  }
  std::string slave_name = ptsname(master_);
  slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("open " + slave_name + ": " + std::strerror(errno));

  // Everything the child needs is built before fork: between fork and exec it only
  // makes async-signal-safe calls.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removals run before additions, so a name in both unset and env ends up set: unset {"A"} with
  // env {A: "1"} gives A=1.
  for (const auto& name : opts.unset) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings, args = argv;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> cenv, cargv;
  // These pointers point into env_strings and args, which stay alive in the child's copy of this
  // frame until execve.
  for (auto& s : env_strings) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  std::string cwd = opts.cwd;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // A new session has no controlling terminal, which the next open needs in order to attach one.
    setsid();
    int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    // Exit code 126 marks a setup failure in the child; 127 below marks a failed exec.
    if (tty < 0) _exit(126);
    ioctl(tty, TIOCSCTTY, 0);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    if (tty > 2) close(tty);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the test's signal mask and handlers; resetting them lets Ctrl-C typed at
    // the terminal end the program the default way.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must name the program by path.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// Makes at most one read of up to 4096 bytes per call; a poll timeout, error or end of input
// simply adds nothing.
void PtyProcess::drain(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
}

bool PtyProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all output so far, so text printed before the call also matches; the deadline is
  // checked between 100 ms rounds and can be overrun by about one round.
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    drain(100);
  }
  return true;
}

void PtyProcess::Type(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

tcflag_t PtyProcess::LocalFlags() const {
  termios t{};
  tcgetattr(slave_, &t);
  return t.c_lflag;
}

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int st = 0;
    // WNOHANG lets the loop keep draining, so a child blocked on a full terminal buffer can still
    // finish writing and exit.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // For example, exit(3) gives 3 and a SIGINT ending gives 128 + 2 = 130.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    drain(50);
  }
  // Collect what is still buffered in the terminal.
  for (std::size_t before = out_.size() + 1; before != out_.size();) {
    before = out_.size();
    drain(0);
  }
  return status_;
}

}  // namespace kav::testing
