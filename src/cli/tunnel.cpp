#include "cli/tunnel.hpp"

#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "cli/tunnel_address.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "kav/build_info.hpp"
#include "tolvuser/tolvuser.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/observer.hpp"
#include "tunnel/client/service.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/config/proxy.hpp"

namespace kav::cli {

namespace tc = kav::tunnel::client;
namespace tconf = kav::tunnel::config;

namespace {

// How long a closing tunnel waits for its CloseProxy messages to leave.
constexpr auto kGracefulCloseWait = std::chrono::milliseconds(200);
// The longest a closing tunnel takes before the process ends anyway.
constexpr auto kCloseLimit = std::chrono::milliseconds(800);

tconf::ClientCommonConf TunnelSettings(const std::string& token) {
  tconf::ClientCommonConf cfg = tconf::GetDefaultClientConf();
  cfg.ServerAddr = build::TunnelHost;
  cfg.ServerPort = build::TunnelPort;
  cfg.Protocol = "wss";
  cfg.LogLevel = "warn";
  auto user = getUserID(token);
  cfg.User = user ? *user : "tolvanes";
  cfg.LogWay = cfg.LogFile == "console" ? "console" : "file";
  return cfg;
}

enum class TunnelOutput { Text, JSON };

Result<TunnelOutput> parseTunnelOutput(std::string_view text) {
  if (text == "text") return TunnelOutput::Text;
  if (text == "json") return TunnelOutput::JSON;
  return Errorf("unknown output format {}: choose one of text, json", Quote(text));
}

void declareOutputFlag(Command& cmd, std::string* output) {
  cmd.Flags().String(
      output, "output", "o", "text",
      "Output format: text, or json (one line per state change: ready, reconnecting, closed).");
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The passive HTTP observer of one work connection: visitor bytes are requests, the local
// service's bytes responses.
class AccessTap final : public tunnel::io::StreamTap {
 public:
  explicit AccessTap(HTTPObserver::Sink sink) : observer_(std::move(sink)) {}
  void Written(std::string_view bytes) override {
    observer_.Request(bytes, HTTPObserver::Clock::now());
  }
  void Read(std::string_view bytes) override {
    observer_.Response(bytes, HTTPObserver::Clock::now());
  }
  void Closed() override { observer_.Close(HTTPObserver::Clock::now()); }

 private:
  HTTPObserver observer_;
};

// What the tunnel commands show of the running engine. Text: the banner (printed at once,
// as ever) and one line on standard error when the tunnel is up again after a drop. JSON:
// one line per state change on standard output and nothing else there. The access log goes
// to standard output in text mode and to standard error in JSON mode.
class TunnelReporter final : public tc::ServiceObserver {
 public:
  TunnelReporter(Command& cmd, TunnelOutput output, std::string url, std::string local,
                 bool accessLog)
      : out_(cmd.Out()),
        output_(output),
        url_(std::move(url)),
        local_(std::move(local)),
        accessLog_(accessLog) {}

  bool JSON() const { return output_ == TunnelOutput::JSON; }

  void Started(const std::string& banner) {
    if (output_ == TunnelOutput::Text) out_ << banner << std::flush;
  }

  void ProxyRunning(const std::string&, const std::string&) override {
    if (state_ == State::Ready) return;
    bool again = everReady_;
    state_ = State::Ready;
    everReady_ = true;
    if (output_ == TunnelOutput::JSON) {
      event(json::Value{{"event", "ready"}, {"url", url_}, {"local", local_}});
    } else if (again) {
      std::cerr << fmt::format("Tunnel is up again: {} => {}\n", url_, local_) << std::flush;
    }
  }

  void Reconnecting(const Error& err) override {
    if (state_ == State::Lost) return;
    state_ = State::Lost;
    if (output_ == TunnelOutput::JSON)
      event(json::Value{{"event", "reconnecting"}, {"error", err.Message()}});
  }

  void Closed() {
    if (output_ == TunnelOutput::JSON) event(json::Value{{"event", "closed"}});
  }

  std::shared_ptr<tunnel::io::StreamTap> WorkConnection(const std::string&) override {
    if (!accessLog_) return nullptr;
    return std::make_shared<AccessTap>([this](const HTTPExchange& ex) {
      std::ostream& to = output_ == TunnelOutput::JSON ? std::cerr : out_;
      to << FormatAccessLine(ex) << '\n' << std::flush;
    });
  }

 private:
  enum class State { Starting, Ready, Lost };
  void event(const json::Value& v) { out_ << json::Marshal(v) << '\n' << std::flush; }

  std::ostream& out_;
  TunnelOutput output_;
  std::string url_, local_;
  bool accessLog_;
  State state_ = State::Starting;
  bool everReady_ = false;
};

// Runs the service on this thread until it gives up, or until SIGINT/SIGTERM: then the
// tunnel is closed gracefully (its proxies are closed at the server) and the process ends by
// the signal's default action, as it would have without the graceful close. A close that
// cannot finish in time (a login under way holds the session) is cut short.
Result<void> RunTunnel(const std::shared_ptr<tc::Service>& svc, TunnelReporter& reporter) {
  tc::SignalClose onSignal{.wait = kGracefulCloseWait, .limit = kCloseLimit};
  auto result = tc::RunService(svc, tc::Context(), &onSignal);
  reporter.Closed();
  if (int sig = onSignal.caught) {
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // only if the signal is blocked
  }
  return result;
}

// Each visitor in flight holds a socket to the local service. The usual soft limit of 1024
// open files would turn a burst of visitors away; the hard limit is what the system allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);  // best effort: the old limit stays on failure
}

Result<void> Serve(tc::proxy::ProxyConfs proxies, const tconf::ClientCommonConf& cfg,
                   const std::string& banner, const std::shared_ptr<TunnelReporter>& reporter) {
  RaiseOpenFileLimit();
  tc::InitLog(cfg.LogWay, cfg.LogFile, cfg.LogLevel, cfg.LogMaxDays, cfg.DisableLogColor);
  // With -o json standard output carries the events only: the engine's console lines go
  // to standard error.
  if (reporter->JSON() && cfg.LogWay == "console") tc::SetLogSink(writeStderr);
  tc::ServiceOptions options;
  options.observer = reporter;
  auto svc = tc::Service::NewService(std::move(proxies), {}, "", cfg, std::move(options));
  if (!svc) return Fail(svc.error());
  reporter->Started(banner);
  return RunTunnel(*svc, *reporter);
}

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

Result<std::string> getUserID(const std::string& token) {
  auto user = tolvuser::New(build::AccountServer).GetUser(token);
  if (!user) return Fail(user.error());
  return user->ID;
}

std::string FormatAccessLine(const HTTPExchange& ex) {
  std::time_t t = std::chrono::system_clock::to_time_t(ex.Start);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::array<char, 32> when{};
  std::strftime(when.data(), when.size(), "%Y-%m-%d %H:%M:%S", &tm);
  double ms = std::chrono::duration<double, std::milli>(ex.End - ex.Start).count();
  return fmt::format("{} {} {} {} {:.1f}ms", when.data(), ex.Method, ex.Target, ex.Status,
                     ms < 0 ? 0.0 : ms);
}

Result<void> TunnelHTTPCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto output = parseTunnelOutput(Output);
  if (!output) return Fail(output.error());
  auto local = HTTPLocalEndpoint(args.empty() ? "" : args[0]);
  if (!local) return Fail(local.error());
  std::string name = NewUUID();
  std::string domain = name + "." + build::TunnelHost;
  auto cfg = TunnelSettings(tunnel->global->Token);

  auto proxy = std::make_shared<tconf::HTTPProxyConf>();
  proxy->ProxyName = name;
  proxy->ProxyType = "http";
  proxy->LocalIP = local->ip;
  proxy->LocalPort = local->port;
  proxy->CustomDomains = {domain};
  tc::proxy::ProxyConfs proxies{{name, proxy}};
  std::string url = "https://" + domain;
  std::string to = fmt::format("http://{}:{}", local->ip, local->port);
  auto reporter = std::make_shared<TunnelReporter>(cmd, *output, url, to, AccessLog);
  return Serve(std::move(proxies), cfg,
               fmt::format("🎉 You're ready to go live at {} => {}\n", url, to), reporter);
}

Result<void> TunnelTCPCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto output = parseTunnelOutput(Output);
  if (!output) return Fail(output.error());
  auto local = TCPLocalEndpoint(args.empty() ? "" : args[0]);
  if (!local) return Fail(local.error());
  std::string name = NewUUID();
  tc::SeedRandom(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  int remote_port = static_cast<int>(tc::RandomBetween(10000, 20000));
  auto cfg = TunnelSettings(tunnel->global->Token);

  auto proxy = std::make_shared<tconf::TCPProxyConf>();
  proxy->ProxyName = name;
  proxy->ProxyType = "tcp";
  proxy->LocalIP = local->ip;
  proxy->LocalPort = local->port;
  proxy->RemotePort = remote_port;
  tc::proxy::ProxyConfs proxies{{name, proxy}};
  std::string url = fmt::format("tcp://{}:{}", build::TunnelHost, remote_port);
  std::string to = fmt::format("tcp://{}:{}", local->ip, local->port);
  auto reporter = std::make_shared<TunnelReporter>(cmd, *output, url, to, false);
  return Serve(std::move(proxies), cfg,
               fmt::format("🎉 You're ready to go live at {} => {}\n", url, to), reporter);
}

std::unique_ptr<Command> NewTunnelCmd(Global& global) {
  auto state = std::make_shared<TunnelGlobal>(TunnelGlobal{&global});
  auto group = std::make_unique<Command>("tunnel", "Start a proxy to local endpoints.");
  group->Aliases({"tun"});

  auto http = std::make_unique<Command>("http", "Start a HTTP proxy to local endpoints.");
  http->Aliases({"h"});
  auto httpRec = std::make_shared<TunnelHTTPCmd>(TunnelHTTPCmd{state, {}, false});
  declareOutputFlag(*http, &httpRec->Output);
  http->Flags().Bool(&httpRec->AccessLog, "access-log", "", false,
                     "Print one line per HTTP request: time, method, path, status, duration.");
  http->SetRun(httpRec);
  auto tcp = std::make_unique<Command>("tcp", "Start a TCP proxy to local endpoints.");
  tcp->Aliases({"t"});
  auto tcpRec = std::make_shared<TunnelTCPCmd>(TunnelTCPCmd{state, {}});
  declareOutputFlag(*tcp, &tcpRec->Output);
  tcp->SetRun(tcpRec);
  group->Add(std::move(http));
  group->Add(std::move(tcp));
  return group;
}

}  // namespace kav::cli
