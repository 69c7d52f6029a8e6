/*
 * Turns command-line flags into SandboxOptions and starts the emulated services from them.
 * ParseArgs accepts both "--flag value" and "--flag=value". It sets boolean tunnel switches
 * through a table of member pointers and hands valued tunnel flags to ParseTunnelFlag.
 * Sandbox::Start loads users, starts the account service, and then starts the workload service
 * with a callback that resolves tokens through the account service. The tunnel server is started
 * last. Stop ends them in the reverse order, so the account service stays up while the workload
 * service can still call into it.
 */
#include "sandbox/sandbox.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "kav/build_info.hpp"

namespace kav::sandbox {

namespace {

// from_chars must consume the whole text, so "80x" or " 80" fail. Zero is accepted and lets the
// service bind any free port.
Result<int> ParsePort(std::string_view flag, std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Errorf("invalid port {} for {}", Quote(text), flag);
  }
  return port;
}

// Whole or decimal seconds ("2", "0.5") as a duration.
Result<std::chrono::milliseconds> ParseSeconds(std::string_view flag, std::string_view text) {
  double v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // !(v >= 0) also rejects NaN, which compares false to everything. The 1e6 cap keeps the
  // millisecond product well within long long.
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0) || v > 1e6) {
    return Errorf("invalid seconds {} for {}", Quote(text), flag);
  }
  // Fractions of a millisecond are truncated: "0.5" gives 500 ms, "0.0005" gives 0 ms.
  return std::chrono::milliseconds(static_cast<long long>(v * 1000));
}

}  // namespace

// The default tunnel host is taken from the build info and spliced between two raw string
// literals.
std::string Usage() {
  return R"(kav-sandbox: the platform's services emulated on this machine, for trying,
demonstrating and testing kav without the platform.

Usage:
  kav-sandbox [flags]

It starts every service, prints one line per service with its URL, and runs until it
gets SIGINT (Ctrl-C) or SIGTERM. State (issued tokens) lives in memory only.

Services:
  account   sign-in (POST /user/api/login) and token lookup (POST /user/api/query)
  workload  containers, jobs, volumes and instance types under /api/v1rc1/clusters/,
            for bearer tokens the account service issued
  tunnel    the tunnel server: TLS, WebSocket on /~!gux, yamux, logins and proxies;
            HTTP tunnels are served by host name on its HTTP and HTTPS ports (and on the
            tunnel port), TCP tunnels on their own ports; GET /~!status on the HTTP port
            shows what it has seen. Its certificate is made at every start, for the tunnel
            host and every name one label below it; clients trust it through the CA file
            (SSL_CERT_FILE=<CA file>).

Flags:
      --host HOST            address every service listens on (default "127.0.0.1")
      --account-port PORT    port of the account service (default 17080; 0 = any free port)
      --workload-port PORT   port of the workload service (default 17081; 0 = any free port)
      --instance-types FILE  instance types from a JSON file (an array of objects like
                             {"id":"gpu-t4","CPU":{"cores":8,"model":"..."},"Memory":{"sizeGB":64},
                             "GPU":{"count":1,"model":"NVIDIA T4"}}) instead of the built-in ones
      --users FILE           users from a JSON file:
                             [{"email":"ann@example.org","password":"...","userId":"u-ann"}]
                             ("userId" is optional)
      --user EMAIL:PASSWORD  one more user; repeatable
      --tunnel-port PORT     TLS port of the tunnel server (default 17443)
      --tunnel-http-port PORT   HTTP port for HTTP tunnels (default 17880; -1 = none)
      --tunnel-https-port PORT  HTTPS port for HTTP tunnels (default 17444; -1 = none)
      --tunnel-host HOST     tunnel host and parent domain of HTTP tunnels
                             (default ")" + std::string(kav::build::TunnelHost) + R"(")
      --tunnel-token TOKEN   token that logins must be keyed with (default empty)
      --tunnel-ca-file PATH  where the CA certificate is written
                             (default kav-sandbox-ca.pem in the temporary folder)
    Switches for tests:
      --tunnel-refuse-login TEXT        refuse every login with TEXT
      --tunnel-no-login-answer          never answer a login
      --tunnel-pong-error TEXT          answer every ping with an error
      --tunnel-new-proxy-error TEXT     refuse every proxy with TEXT
      --tunnel-no-new-proxy-answer      never answer a proxy registration
      --tunnel-duplicate-new-proxy-resp answer every proxy registration twice
      --tunnel-start-work-conn-error TEXT  start work connections with an error
      --tunnel-drop-after SECONDS       drop every session that long after its login
      --tunnel-new-run-ids              a new run ID at every login
    Faults of a misbehaving server or network:
      --tunnel-stall-after-accept       accept tunnel connections and never start TLS
      --tunnel-stall-after-tls          complete TLS, never answer the WebSocket upgrade
      --tunnel-go-away-after SECONDS    send yamux GoAway that long after each login
      --tunnel-ping-flood               flood every session with yamux and WebSocket pings
      --tunnel-req-work-conn-flood N    send N ReqWorkConn per session every 10 ms
      --tunnel-open-streams-flood N     open N streams (64 KiB each) per session every 10 ms
      --tunnel-slow-link BYTES          limit each tunnel connection to BYTES per second
  -h, --help                 show this help

Example:
  kav-sandbox --user ann@example.org:s3cret &
  kav auth login http://127.0.0.1:17080 -u ann@example.org -p s3cret
)";
}

namespace {

// Handles the valued tunnel flags. ParseArgs calls this only for names in kTunnelFlags, so any
// name not matched above is a text flag that falls through to the plain assignments at the end.
Result<void> ParseTunnelFlag(SandboxOptions& o, const std::string& arg, const std::string& value) {
  auto port = [&](int& field) -> Result<void> {
    // "-1" turns off the HTTP or HTTPS tunnel listener. The TLS tunnel port cannot be turned off
    // and must be a real port number.
    if (value == "-1" && arg != "--tunnel-port") {
      field = -1;
      return {};
    }
    auto p = ParsePort(arg, value);
    if (!p) return Fail(p.error());
    field = *p;
    return {};
  };
  if (arg == "--tunnel-port") return port(o.TunnelPort);
  if (arg == "--tunnel-http-port") return port(o.TunnelHTTPPort);
  if (arg == "--tunnel-https-port") return port(o.TunnelHTTPSPort);
  if (arg == "--tunnel-drop-after") {
    auto d = ParseSeconds(arg, value);
    if (!d) return Fail(d.error());
    o.Tunnel.DropAfter = *d;
    return {};
  }
  if (arg == "--tunnel-go-away-after") {
    auto d = ParseSeconds(arg, value);
    if (!d) return Fail(d.error());
    o.Tunnel.GoAwayAfter = *d;
    return {};
  }
  if (arg == "--tunnel-req-work-conn-flood" || arg == "--tunnel-open-streams-flood" ||
      arg == "--tunnel-slow-link") {
    // Parsed as a 64-bit integer and capped at 1<<30 (1073741824), so narrowing to int for the two
    // flood counts cannot overflow.
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > (1 << 30)) {
      return Errorf("invalid number {} for {}", Quote(value), arg);
    }
    if (arg == "--tunnel-req-work-conn-flood") o.Tunnel.ReqWorkConnFlood = static_cast<int>(n);
    if (arg == "--tunnel-open-streams-flood") o.Tunnel.OpenStreamsFlood = static_cast<int>(n);
    if (arg == "--tunnel-slow-link") o.Tunnel.SlowLinkBytesPerSec = n;
    return {};
  }
  // These flags store their text as given, including an empty string.
  if (arg == "--tunnel-host") o.TunnelHost = value;
  if (arg == "--tunnel-token") o.TunnelToken = value;
  if (arg == "--tunnel-ca-file") o.TunnelCAFile = value;
  if (arg == "--tunnel-refuse-login") o.Tunnel.RefuseLogin = value;
  if (arg == "--tunnel-pong-error") o.Tunnel.PongError = value;
  if (arg == "--tunnel-new-proxy-error") o.Tunnel.NewProxyError = value;
  if (arg == "--tunnel-start-work-conn-error") o.Tunnel.StartWorkConnError = value;
  return {};
}

}  // namespace

Result<SandboxOptions> ParseArgs(const std::vector<std::string>& args) {
  SandboxOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help is recorded and parsing continues, so a bad later flag still fails before main prints
    // the usage.
    if (arg == "-h" || arg == "--help") {
      o.Help = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Only arguments starting with "--" split, and they split at the first "=". So "--user=a:b=c"
    // gives the value "a:b=c"; "-h" never takes an inline value.
    if (std::size_t eq = arg.find('='); HasPrefix(arg, "--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    // Built once. Each entry is a pointer to a bool member of TunnelSwitches, set through
    // o.Tunnel.*.
    static const std::map<std::string, bool TunnelSwitches::*> kTunnelBools = {
        {"--tunnel-no-login-answer", &TunnelSwitches::NoLoginAnswer},
        {"--tunnel-no-new-proxy-answer", &TunnelSwitches::NoNewProxyAnswer},
        {"--tunnel-duplicate-new-proxy-resp", &TunnelSwitches::DuplicateNewProxyResp},
        {"--tunnel-new-run-ids", &TunnelSwitches::NewRunIDs},
        {"--tunnel-stall-after-accept", &TunnelSwitches::StallAfterAccept},
        {"--tunnel-stall-after-tls", &TunnelSwitches::StallAfterTLS},
        {"--tunnel-ping-flood", &TunnelSwitches::PingFlood}};
    if (auto b = kTunnelBools.find(arg); b != kTunnelBools.end()) {
      // A boolean switch given as "--flag=value" is an error, not silently accepted.
      if (inline_value) return Errorf("flag takes no argument: {}", arg);
      o.Tunnel.*(b->second) = true;
      continue;
    }
    static const std::vector<std::string> kTunnelFlags = {
        "--tunnel-port",         "--tunnel-http-port",         "--tunnel-https-port",
        "--tunnel-host",         "--tunnel-token",             "--tunnel-ca-file",
        "--tunnel-refuse-login", "--tunnel-pong-error",        "--tunnel-new-proxy-error",
        "--tunnel-drop-after",   "--tunnel-start-work-conn-error",
        "--tunnel-go-away-after", "--tunnel-req-work-conn-flood", "--tunnel-open-streams-flood",
        "--tunnel-slow-link"};
    bool tunnelFlag = std::find(kTunnelFlags.begin(), kTunnelFlags.end(), arg) != kTunnelFlags.end();
    bool known = arg == "--host" || arg == "--account-port" || arg == "--users" || arg == "--user" ||
                 arg == "--workload-port" || arg == "--instance-types" || tunnelFlag;
    // The message quotes the original argument, so an inline value shows up in it too.
    if (!known) return Errorf("unknown argument {}", Quote(args[i]));
    if (!inline_value) {
      // Without "=", the next argument is taken as the value verbatim, even when it starts with
      // "--".
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: {}", arg);
      value = args[++i];
    }
    if (tunnelFlag) {
      if (auto r = ParseTunnelFlag(o, arg, value); !r) return Fail(r.error());
    } else if (arg == "--host") {
      o.Host = value;
    } else if (arg == "--account-port") {
      auto p = ParsePort(arg, value);
      if (!p) return Fail(p.error());
      o.AccountPort = *p;
    } else if (arg == "--workload-port") {
      auto p = ParsePort(arg, value);
      if (!p) return Fail(p.error());
      o.WorkloadPort = *p;
    } else if (arg == "--instance-types") {
      o.InstanceTypesFile = value;
    } else if (arg == "--users") {
      o.UsersFile = value;
    } else {
      // --user may repeat. Each EMAIL:PASSWORD text is kept raw and parsed only in Sandbox::Start.
      o.Users.push_back(value);
    }
  }
  return o;
}

Result<std::unique_ptr<Sandbox>> Sandbox::Start(const SandboxOptions& options) {
  std::vector<SandboxUser> users;
  // Users from the file come first, then --user entries in command-line order. Any entry that
  // fails to parse fails the whole start before a service runs.
  if (!options.UsersFile.empty()) {
    auto loaded = LoadUsers(options.UsersFile);
    if (!loaded) return Fail(loaded.error());
    users = std::move(*loaded);
  }
  for (const auto& text : options.Users) {
    auto u = ParseUser(text);
    if (!u) return Fail(u.error());
    users.push_back(std::move(*u));
  }

  std::unique_ptr<Sandbox> sb(new Sandbox());
  // Having no users is allowed and only reported as a warning.
  if (users.empty()) {
    sb->warnings_.push_back(
        "no users: every login fails (add --user EMAIL:PASSWORD or --users FILE)");
  }
  sb->account_ = std::make_unique<AccountService>(users);
  // On an early return sb is destroyed, and its destructor stops whatever had already started.
  if (auto r = sb->account_->Start(options.Host, options.AccountPort); !r) {
    return WrapFail("account service", r.error());
  }

  WorkloadOptions workload;
  workload.InstanceTypes = DefaultInstanceTypes();
  if (!options.InstanceTypesFile.empty()) {
    auto text = ReadFile(options.InstanceTypesFile);
    if (!text) return Fail(text.error());
    auto types = ParseInstanceTypes(*text);
    if (!types) return Fail(types.error());
    workload.InstanceTypes = std::move(*types);
  }
  // The callback captures a raw pointer to the account service. Both services are owned by this
  // Sandbox, and Stop ends the workload service before the account service.
  AccountService* account = sb->account_.get();
  sb->workload_ = std::make_unique<WorkloadService>(
      [account](const std::string& token) { return account->UserIDForToken(token); }, std::move(workload));
  if (auto r = sb->workload_->Start(options.Host, options.WorkloadPort); !r) {
    // This explicit stop is repeated by the destructor of sb on return. That is harmless because
    // the server's Stop returns at once when no thread is running.
    sb->account_->Stop();
    return WrapFail("workload service", r.error());
  }

  TunnelServerOptions t;
  t.BindAddr = options.Host;
  t.ProxyBindAddr = options.Host;
  t.TunnelPort = options.TunnelPort;
  t.HTTPPort = options.TunnelHTTPPort;
  t.HTTPSPort = options.TunnelHTTPSPort;
  t.Host = options.TunnelHost;
  t.Token = options.TunnelToken;
  // An empty --tunnel-ca-file puts the CA file in the system temporary folder, for example
  // /tmp/kav-sandbox-ca.pem on a typical Linux system.
  t.CAFile = options.TunnelCAFile.empty()
                 ? (std::filesystem::temp_directory_path() / "kav-sandbox-ca.pem").string()
                 : options.TunnelCAFile;
  t.Switches = options.Tunnel;
  t.Log = options.Log;
  auto tunnel = TunnelServer::Start(std::move(t));
  // On this failure, the account and workload services already running are stopped by the
  // destructor of sb as it leaves scope.
  if (!tunnel) return WrapFail("tunnel server", tunnel.error());
  sb->tunnel_ = std::move(*tunnel);
  return sb;
}

Sandbox::~Sandbox() { Stop(); }

std::vector<std::string> Sandbox::Lines() const {
  // Account and workload exist in every Sandbox that Start returned. Tunnel lines are added only
  // when tunnel_ is set.
  std::vector<std::string> lines{"account  " + account_->URL(), "workload " + workload_->URL()};
  if (tunnel_) {
    // Listeners on every address are reached on the loopback one.
    std::string host = tunnel_->BindAddr();
    // A wildcard bind address is shown as 127.0.0.1. Any other IPv6 address gets brackets so a
    // port can follow it in a URL.
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    lines.push_back(fmt::format("tunnel   https://{}:{} host {}", host, tunnel_->TunnelPort(),
                                tunnel_->Host()));
    // A port of -1 means that listener is off, so no line is printed for it.
    if (tunnel_->HTTPPort() >= 0) {
      lines.push_back(fmt::format("tunnel-http   http://{}:{}", host, tunnel_->HTTPPort()));
    }
    if (tunnel_->HTTPSPort() >= 0) {
      lines.push_back(fmt::format("tunnel-https  https://{}:{}", host, tunnel_->HTTPSPort()));
    }
    lines.push_back("tunnel-ca     " + tunnel_->CAFile());
  }
  return lines;
}

void Sandbox::Stop() {
  // Stops in the reverse order of Start. Each pointer is checked because Stop also runs from the
  // destructor of a partly started Sandbox.
  if (tunnel_) tunnel_->Stop();
  if (workload_) workload_->Stop();
  if (account_) account_->Stop();
}

}  // namespace kav::sandbox
