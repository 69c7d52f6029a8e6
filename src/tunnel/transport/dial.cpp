#include "tunnel/transport/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/transport/proxy.hpp"
#include "tunnel/transport/tls.hpp"
#include "tunnel/transport/websocket.hpp"

namespace kav::tunnel::transport {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of the server connection the kernel may hold unsent (TCP_NOTSENT_LOWAT).
constexpr int kServerUnsentLimit = 16 * 1024;

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  ErrorCode ignored;
  if (period.count() < 0) {
    s.set_option(tcp::socket::keep_alive(false), ignored);
    return;
  }
  if (period.count() == 0) period = std::chrono::seconds(15);
  s.set_option(tcp::socket::keep_alive(true), ignored);
  int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Names under "localhost." are loopback names (RFC 6761): they resolve as "localhost"
// itself, whatever the system's resolver knows, as browsers and curl do.
std::string ResolvableName(const std::string& host) {
  std::string lower = ToLower(host);
  if (lower.ends_with(".")) lower.pop_back();
  if (lower.ends_with(".localhost")) return "localhost";
  return host;
}

// Steps 6 and 7 of DialServer: TCP to the proxy or the server, the proxy handshake, TLS and
// the WebSocket upgrade. `step` names the step in progress.
asio::awaitable<Result<StreamPtr>> dialSteps(asio::any_io_executor ex, const config::ClientCommonConf& cfg,
                                             const ProxyURL& proxy, const std::string& target,
                                             const std::string& serverName, const TLSConfig* tls,
                                             bool websocket, std::string& step) {
  const bool viaProxy = !proxy.Addr.empty();
  std::string host = cfg.ServerAddr, port = std::to_string(cfg.ServerPort);
  if (viaProxy) {
    auto hp = SplitHostPort(proxy.Addr);
    if (!hp) co_return Fail(hp.error());
    host = hp->host;
    port = hp->port;
  }
  // A named options record: g++ 12 destroys a braced temporary argument of a coroutine twice.
  TCPDialOptions opts;
  opts.timeout = std::chrono::seconds(cfg.DialServerTimeout);
  opts.keepAlive = std::chrono::seconds(cfg.DialServerKeepAlive);
  opts.localIP = cfg.ConnectServerLocalIP;
  step = "dial tcp " + JoinHostPort(host, port);
  auto sock = co_await DialTCP(ex, host, port, opts);
  if (!sock) co_return Fail(sock.error());

  auto tcpConn = std::make_shared<io::TcpStream>(std::move(*sock));
  // The session puts keep-alive answers and window updates ahead of data in its own queue;
  // a small unsent queue in the kernel keeps them from waiting behind megabytes there.
  tcpConn->LimitUnsent(kServerUnsentLimit);
  if (viaProxy) {
    step = "proxy handshake with " + proxy.Addr;
    Result<> r;
    if (proxy.Type == "http") {
      r = co_await HTTPConnect(*tcpConn, proxy, target);
    } else if (proxy.Type == "socks5") {
      r = co_await SOCKS5Connect(*tcpConn, proxy, target);
    } else {
      r = co_await NTLMConnect(*tcpConn, proxy, target);
    }
    if (!r) {
      tcpConn->Close();
      co_return Fail(r.error());
    }
  }
  StreamPtr conn = tcpConn;
  if (tls) {
    step = "tls handshake with " + target;
    auto t = co_await TLSClientHandshake(std::move(tcpConn->Socket()), *tls);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  if (websocket) {
    step = "websocket upgrade with " + target;
    auto w = co_await WebSocketClientHandshake(conn, serverName, kWebSocketPath);
    if (!w) {
      conn->Close();
      co_return Fail(w.error());
    }
    conn = std::move(*w);
  }
  co_return conn;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, std::string host, std::string port,
                                             TCPDialOptions opts) {
  const std::string addr = JoinHostPort(host, port);
  auto fail = [&](const std::string& why) { return Errorf("dial tcp {}: {}", addr, why); };
  // What a time limit must be able to stop.
  struct Attempt {
    explicit Attempt(asio::any_io_executor ex) : resolver(ex), sock(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket sock;
    asio::steady_timer timer;
    bool timedOut = false;
  };
  auto a = std::make_shared<Attempt>(ex);
  if (opts.timeout.count() > 0) {
    a->timer.expires_after(opts.timeout);
    asio::co_spawn(ex, [a]() -> asio::awaitable<void> {
      auto [ec] = co_await a->timer.async_wait(kTuple);
      if (ec) co_return;
      a->timedOut = true;
      a->resolver.cancel();
      ErrorCode ignored;
      a->sock.close(ignored);
    }, asio::detached);
  }
  struct StopTimer {
    Attempt& a;
    ~StopTimer() { a.timer.cancel(); }
  } stop{*a};

  std::optional<asio::ip::address> local;
  if (!opts.localIP.empty()) {
    ErrorCode ec;
    auto ip = asio::ip::make_address(opts.localIP, ec);
    if (!ec) {
      local = ip;
    } else {
      auto [rec, res] = co_await a->resolver.async_resolve(opts.localIP, "0", kTuple);
      if (!rec && !res.empty()) local = res.begin()->endpoint().address();
    }
  }

  // A named local, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
  const std::string name = ResolvableName(host);
  auto [rec, results] = co_await a->resolver.async_resolve(name, port, kTuple);
  if (a->timedOut) co_return fail("i/o timeout");
  if (rec) co_return fail(rec.message());
  ErrorCode last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    ErrorCode ec;
    a->sock.open(ep.protocol(), ec);
    if (!ec && local) a->sock.bind(tcp::endpoint(*local, 0), ec);
    if (!ec) std::tie(ec) = co_await a->sock.async_connect(ep, kTuple);
    if (a->timedOut) co_return fail("i/o timeout");
    if (!ec) {
      ErrorCode ignored;
      a->sock.set_option(tcp::no_delay(true), ignored);
      setKeepAlive(a->sock, opts.keepAlive);
      co_return std::move(a->sock);
    }
    last = ec;
    ErrorCode ignored;
    a->sock.close(ignored);
  }
  co_return fail(last.message());
}

asio::awaitable<Result<StreamPtr>> DialServer(asio::any_io_executor ex, const config::ClientCommonConf& cfg,
                                              const LogFunc& log) {
  auto logf = [&](std::string_view level, std::string_view msg) {
    if (log) log(level, msg);
  };
  const bool websocket = cfg.Protocol == "wss" || cfg.Protocol == "websocket";
  if (!websocket && cfg.Protocol != "tcp") co_return Errorf("unsupported protocol {}", cfg.Protocol);

  // 1. TLS settings.
  const bool useTLS = cfg.Protocol == "wss" || cfg.TLSEnable;
  const std::string serverName = cfg.TLSServerName.empty() ? cfg.ServerAddr : cfg.TLSServerName;
  std::optional<TLSConfig> tls;
  if (useTLS) {
    auto t = NewClientTLSConfig(cfg.TLSCertFile, cfg.TLSKeyFile, cfg.TLSTrustedCaFile, serverName);
    if (!t) {
      logf("warn", fmt::format("fail to build tls configuration, err: {}", t.error()));
      co_return Fail(t.error());
    }
    tls = std::move(*t);
  }

  // 2. Proxy.
  auto proxy = ParseProxyURL(cfg.HTTPProxy);
  if (!proxy) {
    logf("error", "fail to parse proxy url");
    co_return Fail(proxy.error());
  }
  const bool viaProxy = !proxy->Addr.empty();

  // 4, 5. Target, proxy type.
  const std::string target = JoinHostPort(cfg.ServerAddr, std::to_string(cfg.ServerPort));
  if (viaProxy && proxy->Type != "http" && proxy->Type != "socks5" && proxy->Type != "ntlm") {
    co_return Errorf("ProxyType must be http or socks5 or ntlm, not [{}]", proxy->Type);
  }

  // 6, 7. The connection, under one time limit for all of its steps: a server, proxy or
  // middlebox that accepts the connection and then says nothing must not hold the dial.
  // The limit cancels the step in progress, which closes what it was working on.
  std::string step;  // what the dial is doing, for the time-out error
  auto steps = dialSteps(ex, cfg, *proxy, target, serverName, tls ? &*tls : nullptr, websocket, step);
  if (cfg.DialServerTimeout <= 0) co_return co_await std::move(steps);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(ex, std::chrono::seconds(cfg.DialServerTimeout));
  auto which = co_await (std::move(steps) || limit.async_wait(kTuple));
  if (which.index() == 1) co_return Errorf("{}: i/o timeout", step);
  co_return std::get<0>(std::move(which));
}

}  // namespace kav::tunnel::transport
