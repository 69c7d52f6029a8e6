#pragma once
// The sandbox tunnel server: the public end of every tunnel, emulated on one machine.
//
// Listeners (all on Options.BindAddr):
//  - tunnel port: TLS with a certificate made at start-up for Options.Host and "*.<Host>";
//    the WebSocket upgrade on "/~!gux" carries a yamux session (the client opens every
//    stream). Any other request on this port is served like the HTTPS port below.
//  - HTTP and HTTPS ports: visitors of HTTP tunnels, routed by Host (and path prefix).
//  - one port per TCP tunnel, opened when the tunnel is registered.
//
// Protocol: the first stream of a session carries a plain Login, answered by a plain
// LoginResp (the privilege key is checked against Options.Token); it then becomes the
// control stream, encrypted both ways with the stream cipher keyed from the token. NewProxy
// is answered with NewProxyResp, Ping with Pong, CloseProxy withdraws a proxy. For every
// visitor the server sends ReqWorkConn, takes the next stream that opens with NewWorkConn,
// sends StartWorkConn with the visitor's addresses, and joins the two (undoing encryption
// and compression when the proxy asked for them).
//
// Thread safety: the server runs on a thread of its own; every public operation may be
// called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kav::sandbox {

/// Behaviour switched on for tests. Every field at its default means normal service.
struct TunnelSwitches {
  /// Refuse every login with this text in LoginResp's "error".
  std::string RefuseLogin;
  /// Read the Login and never answer it (the connection stays open).
  bool NoLoginAnswer = false;
  /// Answer every Ping with a Pong carrying this error.
  std::string PongError;
  /// Answer every NewProxy with this error.
  std::string NewProxyError;
  /// Leave every NewProxy unanswered (and the proxy unregistered).
  bool NoNewProxyAnswer = false;
  /// Send every NewProxyResp twice.
  bool DuplicateNewProxyResp = false;
  /// Send StartWorkConn with this error (and close the visitor) instead of using the
  /// work connection.
  std::string StartWorkConnError;
  /// Drop each session (close its connection) this long after its login; zero: never.
  std::chrono::milliseconds DropAfter{0};
  /// Give a new run ID at every login, even when the client names its previous one.
  bool NewRunIDs = false;

  // Faults of a misbehaving server or network. The flood switches act on every session
  // while they are set; the others on connections and logins that come while they are set.

  /// New tunnel connections are accepted and then left silent: no TLS handshake...
  bool StallAfterAccept = false;
  /// ...or the TLS handshake completes but the WebSocket upgrade is never answered. Such a
  /// connection is held until the client closes it.
  bool StallAfterTLS = false;
  /// Send yamux GoAway on each session's connection this long after its login (the session
  /// otherwise goes on); zero: never.
  std::chrono::milliseconds GoAwayAfter{0};
  /// Send yamux pings and WebSocket pings on every session as fast as its connection takes
  /// them.
  bool PingFlood = false;
  /// Send this many ReqWorkConn on every control stream every 10 ms.
  int ReqWorkConnFlood = 0;
  /// Open this many streams on every session every 10 ms, each carrying 64 KiB, and keep
  /// them open (up to 4096 per session; the oldest are then reset).
  int OpenStreamsFlood = 0;
  /// Limit each new tunnel connection to this many bytes per second (both directions
  /// together); zero: no limit.
  std::int64_t SlowLinkBytesPerSec = 0;
};

struct TunnelServerOptions {
  std::string BindAddr = "127.0.0.1";
  int TunnelPort = 0;  // 0: an ephemeral port
  int HTTPPort = 0;    // HTTP visitors; 0: ephemeral, -1: no listener
  int HTTPSPort = 0;   // HTTPS visitors; 0: ephemeral, -1: no listener
  /// The tunnel host: certificate names, Host of "/~!gux", parent domain of subdomains.
  std::string Host;    // empty: the build's tunnel host
  /// Shared token that privilege keys are checked against (and the control stream keyed by).
  std::string Token;
  /// Where the CA certificate is written for clients (SSL_CERT_FILE); empty: not written.
  std::string CAFile;
  /// Where HTTP proxies' and TCP proxies' public ports are opened (the TCP listeners).
  std::string ProxyBindAddr = "127.0.0.1";
  /// How long a visitor waits for a work connection before it is turned away.
  std::chrono::milliseconds WorkConnTimeout{10000};
  TunnelSwitches Switches;
  /// One line per notable event (login, proxy, session end); called on the server's thread.
  std::function<void(const std::string&)> Log;
};

/// What the server has seen, for tests and the status page. Run IDs are the ones the
/// server assigned unless named otherwise.
struct TunnelLoginSeen {
  std::string User;
  std::string PrevRunID;  // "run_id" as the client sent it
  std::string RunID;      // the run ID given back; empty when refused or unanswered
  std::string Version, Os, Arch, PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::int64_t PoolCount = 0;
  std::map<std::string, std::string> Metas;
  std::string Error;  // the refusal text sent back, if any
  bool Answered = false;
};

struct TunnelProxySeen {
  std::string RunID;
  std::string Name, Type;
  bool UseEncryption = false, UseCompression = false;
  std::int64_t RemotePort = 0;  // as asked for
  std::vector<std::string> Domains;
  std::string RemoteAddr;       // as answered
  std::string Error;            // the refusal text sent back, if any
};

struct TunnelCloseSeen {
  std::string RunID, ProxyName;
};

struct TunnelSeen {
  std::vector<TunnelLoginSeen> Logins;
  std::vector<TunnelProxySeen> NewProxies;  // every NewProxy, answered or refused
  std::vector<TunnelCloseSeen> CloseProxies;
  std::vector<std::string> ClosedSessions;  // run IDs, in the order the sessions ended
  int Pings = 0;
  int WorkConns = 0;  // work connections joined to visitors
  // Faults injected (see TunnelSwitches).
  int StalledConns = 0;     // connections held silent after accept or after TLS
  int GoAways = 0;          // GoAway frames sent
  std::int64_t FloodPings = 0;      // yamux and WebSocket pings of floods
  std::int64_t FloodReqWorkConns = 0;
  std::int64_t FloodStreams = 0;    // streams opened by floods
  int SlowConns = 0;        // connections rate-limited
};

/// A proxy registered now.
struct TunnelProxyStatus {
  std::string RunID, Name, Type, RemoteAddr;
  int Port = 0;  // TCP proxies: the public port
  std::vector<std::string> Domains;
};

class TunnelServer {
 public:
  /// Makes the certificates, writes the CA file, binds every listener and starts serving.
  static Result<std::unique_ptr<TunnelServer>> Start(TunnelServerOptions options);
  ~TunnelServer();  // Stop

  /// Closes every listener and session and ends the thread; idempotent.
  void Stop();

  const std::string& BindAddr() const;
  int TunnelPort() const;
  int HTTPPort() const;   // -1 without listener
  int HTTPSPort() const;  // -1 without listener
  const std::string& Host() const;
  const std::string& CAFile() const;
  /// The CA certificate in PEM form.
  const std::string& CACertPEM() const;

  void SetSwitches(const TunnelSwitches& switches);
  TunnelSwitches Switches() const;

  /// Closes every session now, as a broken network would.
  void DropSessions();
  /// Sends yamux GoAway on every session's connection now (the sessions go on).
  void GoAwaySessions();

  TunnelSeen Seen() const;
  std::vector<TunnelProxyStatus> Proxies() const;
  /// Waits until pred holds for what was seen (checked at every event), or timeout.
  bool WaitSeen(const std::function<bool(const TunnelSeen&)>& pred,
                std::chrono::milliseconds timeout) const;
  /// The same for the registered proxies.
  bool WaitProxies(const std::function<bool(const std::vector<TunnelProxyStatus>&)>& pred,
                   std::chrono::milliseconds timeout) const;

  /// The status page's body: what was seen and the proxies, as JSON.
  std::string StatusJSON() const;

  struct Impl;

 private:
  explicit TunnelServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kav::sandbox
