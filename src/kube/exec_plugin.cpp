/*
 * Runs a kubeconfig exec credential plugin and reads the credential it prints. RunExecPlugin
 * checks the API version and the interactive mode and builds the ExecCredential request as JSON.
 * It places the request in KUBERNETES_EXEC_INFO, on top of the process environment and the
 * plugin's variables, and starts the command through runChild. runChild spawns the process with
 * pipes for its output, drains them with poll until they close, and waits for the exit status.
 * parseCredential then checks the printed object's kind, version and status before returning the
 * token or the certificate pair.
 */
#include "kube/exec_plugin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "kube/base64.hpp"

extern char** environ;

namespace kav::kube {

namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

struct Finished {
  int exitCode = 0;  // -1 when ended by a signal
  // The number of the terminating signal, or 0 after a normal exit.
  int signal = 0;
  std::string out;
  std::string err;
};

// A pipe whose ends are closed on exec; the child gets its end through dup2.
struct Pipe {
  int r = -1, w = -1;
  // O_CLOEXEC keeps both ends out of the child and of any other process spawned meanwhile; the
  // dup2 copies on descriptors 1 and 2 do not carry the flag.
  Result<void> open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
    r = fds[0];
    w = fds[1];
    return {};
  }
  // Each end still open is closed when the Pipe leaves scope, on error paths too.
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

// Starts argv with the given environment, collects its standard output (and standard
// error when captureErr) and waits for it. Standard input is /dev/null unless
// inheritStdin.
Result<Finished> runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          bool inheritStdin, bool captureErr) {
  Pipe out, err;
  if (auto r = out.open(); !r) return Fail(r.error());
  if (captureErr) {
    if (auto r = err.open(); !r) return Fail(r.error());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a terminal the plugin cannot prompt, so its standard input is /dev/null.
  if (!inheritStdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  // Standard error is captured only when asked; otherwise the child shares ours.
  if (captureErr) posix_spawn_file_actions_adddup2(&actions, err.w, 2);

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Whatever we printed so far comes before anything the plugin writes to the terminal.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The plugin starts with no blocked signals and SIGPIPE at its default, whatever
  // this process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // A command without '/' is searched for through PATH; a command with '/' is run as given.
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data())
               : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // An ENOENT failure gets the kind 'not-found', which RunExecPlugin turns into a message with the
  // install hint.
  if (rc != 0) return Fail(Error(ErrnoText(rc), rc == ENOENT ? "not-found" : ""));
  // Our copies of the write ends are closed so that the reads see end of file once every process
  // holding the child's copies has closed them.
  close(out.w);
  out.w = -1;
  if (captureErr) {
    close(err.w);
    err.w = -1;
  }

  Finished f;
  std::vector<pollfd> fds{{out.r, POLLIN, 0}};
  std::vector<std::string*> sinks{&f.out};
  if (captureErr) {
    fds.push_back({err.r, POLLIN, 0});
    sinks.push_back(&f.err);
  }
  std::size_t open = fds.size();
  char buf[8192];
  // Both pipes are read together, so a child that fills one cannot block while we wait on the
  // other.
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // the Pipe still owns and closes it
        --open;
      }
    }
  }
  int status = 0;
  // waitpid is repeated when a signal interrupts it; any other failure is returned as an error.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
  }
  // A killed child reports exit code -1 and the signal: SIGKILL gives exitCode -1 and signal 9.
  if (WIFSIGNALED(status)) {
    f.exitCode = -1;
    f.signal = WTERMSIG(status);
  } else {
    f.exitCode = WEXITSTATUS(status);
  }
  return f;
}

// Our environment, then the plugin's variables, then the request; a later value of a
// name replaces an earlier one in place.
std::vector<std::string> pluginEnv(const ExecConfig& exec, const std::string& execInfo) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t> index;
  auto set = [&](const std::string& name, const std::string& value) {
    std::string entry = name + "=" + value;
    // A repeated name keeps its first position but takes the later value, so the list never holds
    // one name twice.
    if (auto it = index.find(name); it != index.end()) {
      env[it->second] = std::move(entry);
    } else {
      index[name] = env.size();
      env.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    set(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& v : exec.Env) {
    if (!v.Name.empty()) set(v.Name, v.Value);
  }
  set("KUBERNETES_EXEC_INFO", execInfo);
  return env;
}

std::string requestObject(const ExecConfig& exec, const Cluster& cluster, const std::string& caData,
                          bool interactive) {
  json::Value want = json::Value::object();
  // Cluster details go into the request only when the configuration asks for them; optional fields
  // are left out when empty or false.
  if (exec.ProvideClusterInfo) {
    json::Value c = json::Value::object();
    c["server"] = cluster.Server;
    if (!cluster.TLSServerName.empty()) c["tls-server-name"] = cluster.TLSServerName;
    if (cluster.InsecureSkipTLSVerify) c["insecure-skip-tls-verify"] = true;
    if (!caData.empty()) c["certificate-authority-data"] = Base64Encode(caData);
    if (!cluster.ProxyURL.empty()) c["proxy-url"] = cluster.ProxyURL;
    want["cluster"] = std::move(c);
  }
  // interactive tells the plugin whether it may prompt on the standard input it inherits.
  want["interactive"] = interactive;
  json::Value req = json::Value::object();
  req["kind"] = "ExecCredential";
  req["apiVersion"] = exec.APIVersion;
  req["spec"] = std::move(want);
  return json::Marshal(req);
}

Result<ExecCredential> parseCredential(const ExecConfig& exec, std::string_view out) {
  auto v = json::Unmarshal(out);
  if (!v) return Errorf("exec: decoding stdout: {}", v.error().Message());
  if (!v->is_object()) return Errorf("exec: decoding stdout: expected an ExecCredential object");
  std::string kind, apiVersion;
  ExecCredential cred;
  bool hasStatus = false;
  auto r = json::Reader(*v, "ExecCredential")
               .Get("kind", kind)
               .Get("apiVersion", apiVersion)
               .Nested("status",
                       [&](const json::Value& s) -> Result<void> {
                         hasStatus = true;
                         return json::Reader(s, "ExecCredential.status")
                             .Get("token", cred.Token)
                             .Get("clientCertificateData", cred.ClientCertificateData)
                             .Get("clientKeyData", cred.ClientKeyData)
                             .Get("expirationTimestamp", cred.ExpirationTimestamp)
                             .Done();
                       })
               .Done();
  if (!r) return Errorf("exec: decoding stdout: {}", r.error().Message());
  // The version is checked before the kind, so an empty object reports the version mismatch first.
  if (apiVersion != exec.APIVersion) {
    return Errorf("exec plugin is configured to use API version {}, plugin returned version {}",
                  exec.APIVersion, apiVersion);
  }
  if (kind != "ExecCredential")
    return Errorf("exec plugin returned kind {}, not ExecCredential", Quote(kind));
  if (!hasStatus) return Errorf("exec plugin didn't return a status field");
  // A certificate needs its key and a key needs its certificate. At least a token or a full pair
  // is required, so a token alone passes.
  bool cert = !cred.ClientCertificateData.empty(), key = !cred.ClientKeyData.empty();
  if (cert != key) return Errorf("exec plugin returned only certificate or key, not both");
  if (cred.Token.empty() && !cert)
    return Errorf("exec plugin didn't return a token or cert/key pair");
  return cred;
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const Cluster& cluster,
                                     const std::string& caData) {
  if (exec.APIVersion != kV1 && exec.APIVersion != kV1beta1) {
    return Errorf("exec plugin: invalid apiVersion {}", Quote(exec.APIVersion));
  }
  const std::string& mode = exec.InteractiveMode;
  if (!mode.empty() && mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    return Errorf("exec plugin: invalid interactiveMode {}", Quote(mode));
  }
  // Interactivity follows whether standard input is a terminal: 'Always' requires one, 'Never'
  // never uses it, and an empty mode or 'IfAvailable' uses it when present.
  bool terminal = isatty(0) == 1;
  if (mode == "Always" && !terminal) {
    return Errorf("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  bool interactive = terminal && mode != "Never";

  std::vector<std::string> argv{exec.Command};
  argv.insert(argv.end(), exec.Args.begin(), exec.Args.end());
  auto env = pluginEnv(exec, requestObject(exec, cluster, caData, interactive));
  // An interactive plugin shares our standard input and standard error so it can prompt; otherwise
  // its standard error is captured for the failure message.
  auto done = runChild(argv, env, interactive, !interactive);
  if (!done) {
    if (done.error().Is("not-found")) {
      std::string msg = fmt::format("exec: executable {} not found", exec.Command);
      if (!exec.InstallHint.empty()) msg += "\n\n" + exec.InstallHint;
      return Fail(Error(msg));
    }
    return Errorf("exec: fork/exec {}: {}", exec.Command, done.error().Message());
  }
  // Any nonzero exit or signal fails, with the plugin's trimmed standard error appended when it
  // was captured.
  if (done->exitCode != 0) {
    std::string msg =
        done->signal != 0
            ? fmt::format("exec: executable {} was ended by signal {}", exec.Command, done->signal)
            : fmt::format("exec: executable {} failed with exit code {}", exec.Command,
                          done->exitCode);
    if (auto err = TrimSpace(done->err); !err.empty()) msg += fmt::format(": {}", err);
    return Fail(Error(msg));
  }
  return parseCredential(exec, done->out);
}

}  // namespace kav::kube
