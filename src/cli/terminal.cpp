#include "cli/terminal.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kav::cli {

namespace {

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int sig) { g_signal = sig; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

Result<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) || in.eof()) return Fail(Error("EOF"));
  return line;
}

Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) {
  termios old_mode{};
  if (tcgetattr(fd, &old_mode) != 0) {
    int err = errno;
    prompt();  // the prompt still shows, as it would before any read
    return Fail(Error(ErrnoText(err)));
  }
  termios mode = old_mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_lflag |= ICANON | ISIG;
  mode.c_iflag |= ICRNL;

  // The stop signals are blocked except while waiting for input (ppoll unblocks them
  // atomically), so a signal either interrupts the wait or is seen right after it.
  sigset_t stop, old_mask;
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  sigprocmask(SIG_BLOCK, &stop, &old_mask);
  struct sigaction catcher {
  }, old_actions[std::size(kStopSignals)];
  catcher.sa_handler = OnSignal;
  sigemptyset(&catcher.sa_mask);
  g_signal = 0;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &catcher, &old_actions[i]);
  }
  auto restore_signals = [&] {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &old_actions[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  };

  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    int err = errno;
    restore_signals();
    return Fail(Error(ErrnoText(err)));
  }
  prompt();

  std::string line;
  Result<std::string> result = Fail(Error("EOF"));
  sigset_t wait_mask = old_mask;
  for (int sig : kStopSignals) sigdelset(&wait_mask, sig);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ppoll(&p, 1, nullptr, &wait_mask);
    if (g_signal != 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error(ErrnoText(errno)));
      break;
    }
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = Fail(Error(ErrnoText(errno)));
      break;
    }
    if (n == 0) {
      if (!line.empty()) result = line;
      break;
    }
    if (c == '\n') {
      result = line;
      break;
    }
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
    } else if (c != '\r') {
      line += c;
    }
  }

  tcsetattr(fd, TCSANOW, &old_mode);
  int sig = g_signal;
  restore_signals();
  if (sig != 0) {
    // Now that the terminal echoes again, deliver the signal as it would have been
    // without us: by default it ends the process.
    std::raise(sig);
    return Fail(Error("interrupted"));  // it was ignored or handled elsewhere
  }
  return result;
}

}  // namespace kav::cli
