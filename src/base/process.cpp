#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/strings.hpp"

extern char** environ;

namespace kav {
namespace {

constexpr std::string_view kNotFoundKind = "exec-not-found";
constexpr std::string_view kExitKind = "exit-status";

// Closes the descriptors it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

// The errno value saying why path cannot be executed, 0 when it can.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

// A text such as "killed" or "segmentation fault" for a signal number.
std::string signalText(int sig) {
  const char* text = ::strsignal(sig);
  std::string s = text ? text : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Blocks SIGPIPE in this thread while we write to a child's standard input, so a child
// that exits without reading gives EPIPE instead of ending us. A SIGPIPE raised by our
// own writes is taken back before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_, &sig);  // pending, so it returns at once
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// Feeds `input` to `in` and collects `out` until both are done. Either may be -1.
Result<std::string> exchange(Fd& in, Fd& out, std::string_view input) {
  std::string collected;
  std::size_t written = 0;
  if (in.fd >= 0 && input.empty()) in.Close();
  if (in.fd >= 0) ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) | O_NONBLOCK);
  SigpipeGuard guard;
  char buf[16384];
  while (in.fd >= 0 || out.fd >= 0) {
    struct pollfd fds[2];
    int n = 0;
    if (in.fd >= 0) fds[n++] = {in.fd, POLLOUT, 0};
    if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(fmt::format("poll: {}", ErrnoText(errno))));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd) {
        ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that stops reading early (EPIPE) is not a failure of ours: how it
        // ended tells the caller what happened.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.Close();
      } else {
        ssize_t r = ::read(out.fd, buf, sizeof buf);
        if (r > 0) {
          collected.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          out.Close();
        }
      }
    }
  }
  return collected;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (int err = checkExecutable(file); err != 0) {
      std::string cause =
          err == ENOENT ? fmt::format("stat {}: {}", file, ErrnoText(err)) : ErrnoText(err);
      return Fail(Error(fmt::format("exec: {}: {}", Quote(file), cause),
                        err == ENOENT ? std::string(kNotFoundKind) : std::string()));
    }
    return file;
  }
  const char* path = std::getenv("PATH");
  if (!file.empty() && path != nullptr) {
    for (const std::string& dir : Split(path, ":")) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
      if (checkExecutable(candidate) == 0) return candidate;
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(file)),
                    std::string(kNotFoundKind)));
}

Result<std::string> RealProcessRunner::Run(const ProcessCall& call) {
  if (call.Argv.empty()) return Fail(Error("exec: no command"));
  auto path = LookPath(call.Argv[0]);
  if (!path) return Fail(path.error());

  Pipe in, out;
  if (!call.Stdin.empty() && !in.Open()) return Fail(Error("pipe: " + ErrnoText(errno)));
  if (call.CaptureStdout && !out.Open()) return Fail(Error("pipe: " + ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in.read.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in.read.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out.write.fd >= 0) posix_spawn_file_actions_adddup2(&actions, out.write.fd, STDOUT_FILENO);

  // The child starts with no blocked signals and default dispositions, whatever ours are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : call.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Fail(Error(fmt::format("fork/exec {}: {}", *path, ErrnoText(err))));

  in.read.Close();
  out.write.Close();
  auto collected = exchange(in.write, out.read, call.Stdin);
  in.write.Close();
  out.read.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error(fmt::format("wait: {}", ErrnoText(errno))));
  }
  if (WIFSIGNALED(status)) {
    return Fail(Error("signal: " + signalText(WTERMSIG(status)), std::string(kExitKind)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(Error(fmt::format("exit status {}", WEXITSTATUS(status)), std::string(kExitKind)));
  }
  if (!collected) return Fail(collected.error());
  return std::move(*collected);
}

ProcessRunner& DefaultProcessRunner() {
  static RealProcessRunner runner;
  return runner;
}

Result<std::string> RunProcess(const ProcessCall& call) { return RealProcessRunner().Run(call); }

}  // namespace kav
