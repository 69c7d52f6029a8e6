#include "cli/tunnel.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <csignal>

#include <fmt/format.h>

#include "cli/tunnel_address.hpp"
#include "kav/build_info.hpp"
#include "tolvuser/tolvuser.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/log.hpp"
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

// Runs the service on this thread until it gives up, or until SIGINT/SIGTERM: then the
// tunnel is closed gracefully (its proxies are closed at the server) and the process ends by
// the signal's default action, as it would have without the graceful close. A close that
// cannot finish in time (a login under way holds the session) is cut short.
Result<void> RunTunnel(const std::shared_ptr<tc::Service>& svc) {
  tc::SignalClose onSignal{.wait = kGracefulCloseWait, .limit = kCloseLimit};
  auto result = tc::RunService(svc, tc::Context(), &onSignal);
  if (int sig = onSignal.caught) {
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // only if the signal is blocked
  }
  return result;
}

Result<void> Serve(tc::proxy::ProxyConfs proxies, const tconf::ClientCommonConf& cfg,
                   const std::string& banner, Command& cmd) {
  tc::InitLog(cfg.LogWay, cfg.LogFile, cfg.LogLevel, cfg.LogMaxDays, cfg.DisableLogColor);
  auto svc = tc::Service::NewService(std::move(proxies), {}, "", cfg);
  if (!svc) return Fail(svc.error());
  cmd.Out() << banner << std::flush;
  return RunTunnel(*svc);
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

Result<void> TunnelHTTPCmd::Run(Command& cmd, const std::vector<std::string>& args) {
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
  return Serve(std::move(proxies), cfg,
               fmt::format("🎉 You're ready to go live at https://{} => http://{}:{}\n", domain, local->ip,
                           local->port),
               cmd);
}

Result<void> TunnelTCPCmd::Run(Command& cmd, const std::vector<std::string>& args) {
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
  return Serve(std::move(proxies), cfg,
               fmt::format("🎉 You're ready to go live at tcp://{}:{} => tcp://{}:{}\n", build::TunnelHost,
                           remote_port, local->ip, local->port),
               cmd);
}

std::unique_ptr<Command> NewTunnelCmd(Global& global) {
  auto state = std::make_shared<TunnelGlobal>(TunnelGlobal{&global});
  auto group = std::make_unique<Command>("tunnel", "Start a proxy to local endpoints.");
  group->Aliases({"tun"});

  auto http = std::make_unique<Command>("http", "Start a HTTP proxy to local endpoints.");
  http->Aliases({"h"});
  http->SetRun(std::make_shared<TunnelHTTPCmd>(TunnelHTTPCmd{state}));
  auto tcp = std::make_unique<Command>("tcp", "Start a TCP proxy to local endpoints.");
  tcp->Aliases({"t"});
  tcp->SetRun(std::make_shared<TunnelTCPCmd>(TunnelTCPCmd{state}));
  group->Add(std::move(http));
  group->Add(std::move(tcp));
  return group;
}

}  // namespace kav::cli
