/*
 * Starts test programs with posix_spawn and collects what they print, either to completion or in
 * the background. RunProcess feeds optional input and drains stdout and stderr in one poll loop
 * until both close or the timeout kills the child, then reaps it. Background sends stdout through
 * a pipe that a reader thread drains into a buffer guarded by mu_, notifying grew_ on each chunk
 * and at end of stream; WaitForLine and output read that buffer, and Stop reaps the child, then
 * waits briefly for the reader to see the end. TempDir and BuildPath give tests a scratch
 * directory and paths under the build tree.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kav::testing {

namespace {

// Starts from this process's environment, removes the names in opts.unset, then applies opts.env,
// so a name in both lists ends up set. Entries without '=' are dropped, and the map leaves the
// result sorted by name.
std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's strings and end with the null that argv and envp need. They are
// valid only while v lives unchanged, which is why Spawn keeps argv and envs as locals across the
// spawn call.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int Spawn(const std::vector<std::string>& argv_in, const ProcessOptions& opts, int in_fd, int out_fd,
          int err_fd) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envs = BuildEnv(opts);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with SIGPIPE, SIGINT and SIGTERM at their default
  // action. An SIGPIPE ignored here (RunProcess ignores it) therefore does not carry over, and a
  // SIGTERM from Stop can end the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets passed to
  // strerror.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Gives a shell-style status: the exit code, or 128 plus the signal number, so SIGKILL (9) gives
// 137. Any other status gives -1.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  // With SIGPIPE ignored, writing input to a child that has closed its stdin fails with EPIPE
  // instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  int pid = Spawn(argv, opts, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::string input = opts.input.value_or("");
  std::size_t written = 0;
  // With no input, closing at once gives the child EOF on stdin. Otherwise the pipe is made
  // non-blocking so that a large input is written in parts, and the loop keeps draining output
  // while the child is busy.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // When the deadline passes the child is killed and the loop ends. The waitpid below still
    // reaps it, and the status becomes 137.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    poll(fds, n, static_cast<int>(left.count()));
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write, such as EPIPE, closes the pipe just as a finished write does, and the
        // child sees EOF.
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (EOF) or an error marks that stream closed. The loop ends only when both
      // streams are closed.
      if (r <= 0) {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      } else {
        (fds[i].fd == out[0] ? res.out : res.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = DecodeStatus(st);
  return res;
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("KAV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kav-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Stdin comes from /dev/null and stderr is shared with the test, so only stdout is captured. The
// reader thread starts only after out_fd_ is set.
Background::Background(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(argv, opts, null_in, out[1], 2);
  close(null_in);
  close(out[1]);
  out_fd_ = out[0];
  reader_ = std::thread([this] { readOutput(); });
}

void Background::readOutput() {
  char buf[16384];
  while (!stopReading_) {
    pollfd p{out_fd_, POLLIN, 0};
    // The 100 ms poll limit lets the loop recheck stopReading_ even while no data arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard l(mu_);
    if (r <= 0) {
      outEnded_ = true;
      grew_.notify_all();
      return;
    }
    out_.append(buf, static_cast<std::size_t>(r));
    grew_.notify_all();
  }
}

std::string Background::output() const {
  std::lock_guard l(mu_);
  return out_;
}

// Scans complete lines from byte offset from and returns the whole line containing text; an
// unterminated last line cannot match. For example, with output "one\ntwo\n" and from 4, the first
// line examined is "two".
std::optional<std::string> Background::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                                   std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = from;
  std::unique_lock l(mu_);
  for (;;) {
    for (;;) {
      auto nl = out_.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string line = out_.substr(scanned, nl - scanned);
      scanned = nl + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    if (outEnded_) return std::nullopt;
    std::size_t had = out_.size();
    // The wait ends when the buffer grows or the stream ends; on timeout the result is nullopt.
    // After the stream ends, the loop rescans the remaining lines, then returns at the outEnded_
    // check.
    if (!grew_.wait_until(l, deadline, [&] { return out_.size() != had || outEnded_; })) return std::nullopt;
  }
}

// The program gets up to 100 × 50 ms = 5 s after sig, then SIGKILL; later calls return the saved
// status. The final wait of up to 3 s lets the reader reach end of stream, so output() read after
// Stop includes the last bytes when the end arrives in time.
int Background::Stop(int sig) {
  if (exited_) return status_;
  kill(pid_, sig);
  int st = 0;
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done = true;
    } else {
      usleep(50000);
    }
  }
  if (!done) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  exited_ = true;
  status_ = DecodeStatus(st);
  std::unique_lock l(mu_);
  grew_.wait_for(l, std::chrono::seconds(3), [&] { return outEnded_; });
  return status_;
}

// Stopping first lets the pipe reach EOF. stopReading_ ends the reader even if another process
// still holds the pipe open, and joining before close keeps the thread from reading a closed
// descriptor.
Background::~Background() {
  if (!exited_ && pid_ > 0) Stop(SIGTERM);
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

}  // namespace kav::testing
