/*
 * Emulates a tunnel server on one background Asio thread. Clients connect over TLS, upgrade a
 * request on kWebSocketPath to WebSocket, and run yamux over it. Each stream's first message
 * decides its role: a Login opens a Session whose encrypted control stream carries NewProxy,
 * CloseProxy and Ping, while a NewWorkConn is handed to a waiting visitor or parked idle. TCP
 * proxies get their own listener, HTTP proxies a virtual-host route. Server state is touched only
 * on that thread; seen, status and switches sit under mu so tests can read and wait on them from
 * anywhere.
 */
#include "sandbox/tunnel_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "kav/build_info.hpp"
#include "sandbox/http_head.hpp"
#include "sandbox/tls_stream.hpp"
#include "sandbox/tunnel_cert.hpp"
#include "sandbox/vhost_router.hpp"
#include "sandbox/ws_upgrade.hpp"
#include "tunnel/io/join.hpp"
#include "tunnel/io/limiter.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/io/wrap.hpp"
#include "tunnel/msg/msg_io.hpp"
#include "tunnel/transport/websocket.hpp"
#include "yamux/session.hpp"
#include "yamux/stream.hpp"

namespace kav::sandbox {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace msg = tunnel::msg;

// Makes awaited operations return (error, value) tuples instead of throwing, so every loop checks
// its own error code.
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = 10s;   // TLS handshake of a new connection
constexpr auto kHeadTimeout = 10s;        // the HTTP request head of a new connection
constexpr auto kFirstMsgTimeout = 10s;    // the first message on a new stream
constexpr auto kStopTimeout = 5s;         // for every task to end at Stop
// Only a request for this path (query removed) on the tunnel listener becomes a tunnel session;
// any other request is treated as visitor HTTP.
constexpr std::string_view kWebSocketPath = "/~!gux";
// Answered with statusJSON, but only for GET and only when no HTTP proxy's route matches the host
// and path.
constexpr std::string_view kStatusPath = "/~!status";
// Per session, at most this many unclaimed work connections are parked; any more are closed.
constexpr std::size_t kMaxIdleWorkConns = 8;
// A visitor that streams is relayed in pieces this large (idle ones keep 16 KiB).
constexpr std::size_t kBusyVisitorBuffer = 128 * 1024;

// Returns 2n lower-case hex characters, so RandomHex(8) gives a 16-character run ID. A failing
// random source throws.
std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // The system's random source failing is not something to go on without.
    throw std::runtime_error("random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The privilege key of a token at a timestamp: lower-case hex MD5 of the token followed by
// the timestamp's decimal digits.
std::string AuthKey(std::string_view token, std::int64_t timestamp) {
  // Example: token "abc" at timestamp 1700 hashes the text "abc1700", and the result is 32 hex
  // characters.
  std::string in = std::string(token) + std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Different lengths fail at once. For equal lengths, CRYPTO_memcmp takes the same time wherever
// the first difference lies.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Padded Base64 sized at 4 characters per started 3-byte group (5 bytes give 8 characters), then
// trimmed to the count EVP_EncodeBlock returns.
std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Host and port of "host:port" / "[v6]:port" as a StartWorkConn carries them.
std::pair<std::string, std::uint16_t> SplitAddr(const std::string& addr) {
  // rfind finds the port's colon even in "[::1]:8080", which gives host "::1" and port 8080. With
  // no colon, or a port that is not a number, the port is 0.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    port = 0;
  }
  return {host, static_cast<std::uint16_t>(port)};
}

// Closes a stream when a time limit passes first; cancelled when it goes out of scope.
class Deadline {
 public:
  // The timer holds only a weak reference, so it does not keep the stream alive; on expiry it
  // closes the stream if the stream still exists.
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d, StreamPtr s)
      : timer_(ex, d) {
    timer_.async_wait([w = std::weak_ptr<Stream>(s)](ErrorCode ec) {
      if (ec) return;
      if (auto s = w.lock()) s->Close();
    });
  }
  // Cancelling runs the handler with an error, so a stream that finished in time is left open.
  ~Deadline() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One visitor waiting for a work connection. handleWorkConn sets stream and cancels timer to wake
// it, and done marks a wait that is already over.
struct WorkWaiter {
  explicit WorkWaiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  StreamPtr stream;
  bool done = false;
};

// One logged-in client.
struct Session {
  // sendWake starts at the far future, so waiting on it only ends when Send or endSession cancels
  // it.
  Session(asio::any_io_executor ex, std::string runID, std::string user,
          std::shared_ptr<yamux::Session> mux)
      : runID(std::move(runID)),
        user(std::move(user)),
        mux(std::move(mux)),
        sendWake(ex, asio::steady_timer::time_point::max()),
        dropTimer(ex),
        goAwayTimer(ex) {}

  // Queues a message for controlWriter and wakes it; once the session has ended, messages are
  // dropped.
  void Send(msg::Message m) {
    if (closed) return;
    sendQ.push_back(std::move(m));
    sendWake.cancel();
  }

  std::string runID, user;
  std::shared_ptr<yamux::Session> mux;
  StreamPtr ctrl;  // the control stream, encrypted both ways
  std::deque<msg::Message> sendQ;
  asio::steady_timer sendWake;
  asio::steady_timer dropTimer;
  asio::steady_timer goAwayTimer;
  bool closed = false;
  std::deque<std::shared_ptr<yamux::Stream>> floodStreams;  // opened by OpenStreamsFlood
  // Names of the proxies this session registered, so that endSession can remove them.
  std::set<std::string> proxies;
  // Visitors waiting for a work connection, served oldest first; idle holds work connections that
  // no visitor has claimed yet.
  std::deque<std::shared_ptr<WorkWaiter>> waiting;
  std::deque<StreamPtr> idle;
};

// A registered proxy. session is weak so a proxy does not keep an ended session alive; port and
// remoteAddr are what the client was told.
struct Proxy {
  msg::NewProxy cfg;
  std::weak_ptr<Session> session;
  std::shared_ptr<tcp::acceptor> listener;  // TCP proxies
  int port = 0;
  std::vector<std::string> domains;  // HTTP proxies
  std::string remoteAddr;
};

// Tunnel connections are TLS and may carry tunnel sessions; HTTP and HTTPS connections only serve
// visitors.
enum class Listener { Tunnel, HTTP, HTTPS };

}  // namespace

// Shared by TunnelServer, and used by raw pointer in coroutines and posted handlers; Stop joins
// the thread before the last reference can go.
struct TunnelServer::Impl {
  TunnelServerOptions opt;
  TunnelCertificates certs;
  std::shared_ptr<TlsServerContext> tls;
  std::unique_ptr<asio::io_context> io;
  // Keeps io->run() from returning while no task is pending; shutdown resets it so the thread can
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // -1 means not listening; otherwise the bound port, which is the one chosen by the system when 0
  // was asked for.
  int tunnelPort = -1, httpPort = -1, httpsPort = -1;

  // Stop, from any thread.
  std::mutex runMu;
  std::condition_variable runCv;
  // runDone is set by the thread when run returns; stopped makes Stop act once and keeps later
  // posts away from a stopped context.
  bool runDone = false;
  bool stopped = false;

  // What tests may read, from any thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  TunnelSeen seen;
  std::vector<TunnelProxyStatus> status;
  TunnelSwitches switches;

  // The server thread's state.
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<yamux::Session>> muxes;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // by run ID
  // Every run ID ever handed out, so a returning client keeps its ID only if this server issued
  // it.
  std::set<std::string> knownRunIDs;
  std::map<std::string, std::shared_ptr<Proxy>> proxies;  // by name
  VhostRouter router;
  // Weak handles to accepted connections so that shutdown can close them; expired handles are
  // pruned on each track.
  std::set<std::weak_ptr<Stream>, std::owner_less<std::weak_ptr<Stream>>> conns;

  asio::any_io_executor ex() { return io->get_executor(); }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    // Prefixes every line with "tunnel: " and does nothing when no Log sink was given.
    if (opt.Log) opt.Log("tunnel: " + fmt::format(f, std::forward<Args>(args)...));
  }

  // Changes seen under mu, then wakes every waiter so their predicates are checked again after
  // each change.
  template <class Fn>
  void note(Fn&& fn) {
    {
      std::lock_guard l(mu);
      fn(seen);
    }
    cv.notify_all();
  }

  // SetSwitches may change the switches from any thread, so each use takes a copy under mu.
  TunnelSwitches sw() {
    std::lock_guard l(mu);
    return switches;
  }

  // Rebuilds the whole proxy list after every add or remove; a proxy whose session is gone shows
  // an empty run ID.
  void publishStatus() {
    std::vector<TunnelProxyStatus> st;
    for (const auto& [name, p] : proxies) {
      auto s = p->session.lock();
      st.push_back({s ? s->runID : "", name, p->cfg.ProxyType, p->remoteAddr, p->port, p->domains});
    }
    {
      std::lock_guard l(mu);
      status = std::move(st);
    }
    cv.notify_all();
  }

  void track(const StreamPtr& s) {
    std::erase_if(conns, [](const auto& w) { return w.expired(); });
    conns.insert(s);
  }

  // Binds and listens, records the acceptor for shutdown, and returns the bound port, which the
  // system picks when port is 0. reuse_address allows an immediate rebind of a recently closed
  // port.
  Result<int> listen(const std::string& addr, int port) {
    auto a = std::make_shared<tcp::acceptor>(*io);
    ErrorCode ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (ec) return Errorf("bad listen address {}: {}", Quote(addr), ec.message());
    tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on {}: {}", tunnel::io::JoinHostPort(addr, static_cast<std::uint16_t>(port)), ec.message());
    acceptors.push_back(a);
    return a->local_endpoint().port();
  }

  // ---- listeners --------------------------------------------------------------------

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a, Listener kind) {
    for (;;) {
      auto [ec, socket] = co_await a->async_accept(kWait);
      if (ec) {
        if (stopping || !a->is_open()) co_return;
        continue;  // e.g. too many open files: try again
      }
      ErrorCode ignored;
      // no_delay turns off Nagle's algorithm so that small control frames go out at once.
      socket.set_option(tcp::no_delay(true), ignored);
      // Each connection is served in its own detached coroutine, so a slow handshake never holds
      // up the next accept.
      asio::co_spawn(ex(), serveConn(std::move(socket), kind), asio::detached);
    }
  }

  // A connection left silent: what the client sends is read and dropped until it closes.
  asio::awaitable<void> holdSilent(StreamPtr conn, const char* when) {
    logf("holding a new tunnel connection silent {}", when);
    note([&](TunnelSeen& t) { ++t.StalledConns; });
    // The socket is drained so the client's writes do not block, but no byte is ever answered.
    std::vector<char> buf(4096);
    for (;;) {
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
      if (ec || stopping) break;
    }
    conn->Close();
  }

  asio::awaitable<void> serveConn(tcp::socket socket, Listener kind) {
    StreamPtr conn;
    // StallAfterAccept holds the raw TCP socket before TLS, so the client's handshake never
    // finishes.
    if (kind == Listener::Tunnel && sw().StallAfterAccept) {
      auto raw = std::make_shared<tunnel::io::TcpStream>(std::move(socket));
      track(raw);
      co_await holdSilent(raw, "after accept");
      co_return;
    }
    if (kind == Listener::Tunnel && sw().SlowLinkBytesPerSec > 0) {
      // A slow link queues about a second of data, not the megabytes a loopback socket
      // buffers: without this, what the client sends waits here for minutes behind the
      // rate limit, keep-alive pings included.
      ErrorCode ignored;
      // At 4,000 bytes/s the receive buffer is 16,384 bytes; at 100,000 bytes/s it is 100,000,
      // about one second of data.
      const int queue = static_cast<int>(std::max<std::int64_t>(16384, sw().SlowLinkBytesPerSec));
      socket.set_option(asio::socket_base::receive_buffer_size(queue), ignored);
    }
    if (kind == Listener::HTTP) {
      conn = std::make_shared<tunnel::io::TcpStream>(std::move(socket));
    } else {
      // A failed or timed-out handshake just drops the connection; both the tunnel and HTTPS
      // listeners need TLS.
      auto [ec, s] = co_await AcceptTLS(tls, std::move(socket), kHandshakeTimeout);
      if (ec) co_return;
      conn = s;
    }
    track(conn);
    // A connection accepted while shutdown ran could have missed the close of tracked connections,
    // so it is closed here.
    if (stopping) {
      conn->Close();
      co_return;
    }
    if (kind == Listener::Tunnel) {
      TunnelSwitches s = sw();
      if (s.StallAfterTLS) {
        co_await holdSilent(conn, "after TLS");
        co_return;
      }
      if (s.SlowLinkBytesPerSec > 0) {
        // The limiter wraps the TLS stream, so the rate set by SlowLinkBytesPerSec applies to
        // decrypted bytes.
        auto limiter = std::make_shared<tunnel::io::Limiter>(static_cast<double>(s.SlowLinkBytesPerSec),
                                                             std::min<std::int64_t>(16384, s.SlowLinkBytesPerSec));
        conn = std::make_shared<tunnel::io::RateLimitedStream>(conn, limiter);
        note([&](TunnelSeen& t) { ++t.SlowConns; });
      }
    }

    // The request head, within a time limit.
    std::string data;
    std::optional<HttpRequestHead> head;
    std::size_t headSize = 0;
    {
      // One deadline covers the whole head, however many reads that takes, so a client that
      // trickles bytes is cut off after kHeadTimeout.
      Deadline d(ex(), kHeadTimeout, conn);
      std::vector<char> buf(4096);
      for (;;) {
        auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
        if (ec) {
          conn->Close();
          co_return;
        }
        data.append(buf.data(), n);
        // An error means a bad head, an empty optional means more bytes are needed, and a value is
        // the complete head with its length in headSize.
        auto parsed = ParseRequestHead(data, &headSize);
        if (!parsed) {
          // The reply is 431 once kMaxHeadSize bytes have arrived without a valid head, otherwise
          // 400.
          bool tooLarge = data.size() >= kMaxHeadSize;
          std::string body = parsed.error().Message() + "\n";
          co_await reply(conn, tooLarge ? 431 : 400,
                         tooLarge ? "Request Header Fields Too Large" : "Bad Request", body);
          co_return;
        }
        if (*parsed) {
          head = std::move(**parsed);
          break;
        }
      }
    }
    // Bytes that came after the head in the same reads; for a WebSocket they are the first frames
    // and must be passed on.
    std::string leftover = data.substr(headSize);

    std::string path = head->Target;
    // The query is removed before the path is compared with the WebSocket path.
    if (std::size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    if (kind == Listener::Tunnel && path == kWebSocketPath) {
      auto resp = WebSocketUpgradeResponse(*head);
      if (!resp) {
        std::string body = resp.error().Message() + "\n";
        co_await reply(conn, 400, "Bad Request", body);
        co_return;
      }
      // The upgrade response goes out raw before the WebSocket layer takes over the connection.
      if (auto ec = co_await conn->Write(asio::buffer(*resp))) {
        conn->Close();
        co_return;
      }
      // Data goes out in binary frames; closing the session drops the connection with no
      // closing handshake, the way a broken network would.
      auto ws = std::make_shared<tunnel::transport::WebSocketStream>(
          conn, tunnel::transport::ws::Role::Server, std::move(leftover),
          tunnel::transport::WebSocketOptions{.dataOpcode = tunnel::transport::ws::Opcode::Binary,
                                              .closeHandshake = false});
      co_await serveMux(ws);
      co_return;
    }
    // Anything else, on any listener, is visitor traffic; data still holds the head so it can be
    // forwarded unchanged.
    co_await serveVisitorHTTP(conn, std::move(*head), std::move(data), headSize);
  }

  // (Arguments by value: see the note at WriteMsg below.)
  asio::awaitable<void> reply(StreamPtr conn, int status, std::string reason, std::string body,
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Sends a complete response and then closes, whether or not the write succeeded.
    std::string r = SimpleResponse(status, reason, body, extra);
    co_await conn->Write(asio::buffer(r));
    conn->Close();
  }

  // ---- tunnel sessions ---------------------------------------------------------------

  asio::awaitable<void> serveMux(StreamPtr ws) {
    yamux::Config cfg;
    // A 6 MiB stream window lets one stream carry that much data before it waits for the client's
    // window updates.
    cfg.MaxStreamWindowSize = 6 * 1024 * 1024;
    auto mux = yamux::Session::Server(ws, cfg);
    muxes.insert(mux);
    // A connection that arrives during shutdown is closed at once, so AcceptStream fails and the
    // loop ends.
    if (stopping) mux->Close();
    for (;;) {
      auto [ec, stream] = co_await mux->AcceptStream();
      if (ec) break;
      asio::co_spawn(ex(), serveStream(mux, stream), asio::detached);
    }
    // The connection is closed and waited on before being forgotten, so dropAll can still reach it
    // until it has ended.
    mux->Close();
    co_await mux->Wait();
    muxes.erase(mux);
  }

  // Every stream opens with a Login (a new session) or a NewWorkConn (a work connection).
  asio::awaitable<void> serveStream(std::shared_ptr<yamux::Session> mux, StreamPtr stream) {
    Result<msg::Message> first;
    {
      // A stream that sends nothing within kFirstMsgTimeout is closed, and the read then fails.
      Deadline d(ex(), kFirstMsgTimeout, stream);
      first = co_await msg::ReadMsg(*stream);
    }
    if (!first) {
      stream->Close();
      co_return;
    }
    if (auto* login = std::get_if<msg::Login>(&*first)) {
      co_await handleLogin(mux, stream, std::move(*login));
    } else if (auto* nwc = std::get_if<msg::NewWorkConn>(&*first)) {
      // Not awaited: it only hands the stream over or parks it.
      handleWorkConn(mux, stream, *nwc);
    } else {
      logf("unexpected {} at the start of a stream", msg::TypeName(*first));
      stream->Close();
    }
  }

  asio::awaitable<void> handleLogin(std::shared_ptr<yamux::Session> mux, StreamPtr stream,
                                    msg::Login login) {
    TunnelSwitches s = sw();
    TunnelLoginSeen rec{login.User, login.RunID, "", login.Version, login.Os, login.Arch,
                        login.PrivilegeKey, login.Timestamp, login.PoolCount,
                        {login.Metas.begin(), login.Metas.end()}, "", false};
    // NoLoginAnswer records the login and then waits until the multiplexed connection ends, never
    // replying.
    if (s.NoLoginAnswer) {
      logf("login of user {} left unanswered", Quote(login.User));
      note([&](TunnelSeen& t) { t.Logins.push_back(rec); });
      co_await mux->Wait();  // the client gives up and closes
      stream->Close();
      co_return;
    }

    std::string refusal;
    // The key is checked first, so a wrong token is reported as an invalid privilege key even when
    // RefuseLogin is also set.
    if (!SameKey(login.PrivilegeKey, AuthKey(opt.Token, login.Timestamp))) {
      refusal = "invalid privilege key";
    } else if (!s.RefuseLogin.empty()) {
      refusal = s.RefuseLogin;
    }
    if (!refusal.empty()) {
      rec.Error = refusal;
      rec.Answered = true;
      logf("login of user {} refused: {}", Quote(login.User), refusal);
      note([&](TunnelSeen& t) { t.Logins.push_back(rec); });
      msg::LoginResp resp;
      resp.Version = kav::build::Version;
      resp.Error = refusal;
      // (Messages go to WriteMsg as named variants: g++ 12 mishandles a converted
      // temporary bound to a reference across co_await.)
      msg::Message m = resp;
      co_await msg::WriteMsg(*stream, m);
      // The client closes the connection; do it for it if it does not.
      asio::steady_timer t(ex(), kFirstMsgTimeout);
      using namespace asio::experimental::awaitable_operators;
      // Waits for the client to close or for kFirstMsgTimeout, whichever comes first; the
      // connection is then closed either way.
      co_await (mux->Wait() || t.async_wait(kWait));
      mux->Close();
      co_return;
    }

    // A returning client keeps its run ID (its old session, if still here, is replaced).
    std::string runID = login.RunID;
    // Example: a client that sends run ID "a1", which this server never issued, gets a fresh
    // 16-hex-character ID; NewRunIDs forces a fresh ID every time.
    if (runID.empty() || s.NewRunIDs || !knownRunIDs.contains(runID)) runID = RandomHex(8);
    knownRunIDs.insert(runID);
    // The old session is ended before the new one is stored, so its proxies are removed and their
    // names become free for the new session.
    if (auto old = sessions.find(runID); old != sessions.end()) {
      auto prev = old->second;
      endSession(prev, "replaced by a new login");
      prev->mux->Close();
    }
    auto sess = std::make_shared<Session>(ex(), runID, login.User, mux);
    sessions[runID] = sess;

    msg::LoginResp resp;
    resp.Version = kav::build::Version;
    resp.RunID = runID;
    rec.RunID = runID;
    rec.Answered = true;
    logf("login user={} run_id={} prev_run_id={}", Quote(login.User), runID, login.RunID);
    note([&](TunnelSeen& t) { t.Logins.push_back(rec); });
    msg::Message m = resp;
    // If the reply cannot be written, the session is already stored in sessions and has to be
    // ended.
    auto w = co_await msg::WriteMsg(*stream, m);
    if (!w) {
      endSession(sess, w.error().Message());
      co_return;
    }

    // Messages after LoginResp on this stream are encrypted with the token; LoginResp itself went
    // out unencrypted.
    auto ctrl = tunnel::io::WithEncryption(stream, opt.Token);
    if (!ctrl) {
      logf("control stream of {}: {}", runID, ctrl.error().Message());
      endSession(sess, ctrl.error().Message());
      stream->Close();
      co_return;
    }
    sess->ctrl = *ctrl;

    // DropAfter and GoAwayAfter are read once at login, so later switch changes affect only later
    // sessions; endSession cancels both timers.
    if (s.DropAfter.count() > 0) {
      sess->dropTimer.expires_after(s.DropAfter);
      sess->dropTimer.async_wait([this, sess](ErrorCode ec) {
        if (ec || sess->closed) return;
        logf("dropping session {}", sess->runID);
        endSession(sess, "dropped");
        sess->mux->Close();
      });
    }
    if (s.GoAwayAfter.count() > 0) {
      sess->goAwayTimer.expires_after(s.GoAwayAfter);
      sess->goAwayTimer.async_wait([this, sess](ErrorCode ec) {
        if (ec || sess->closed) return;
        logf("sending GoAway to session {}", sess->runID);
        note([&](TunnelSeen& t) { ++t.GoAways; });
        sess->mux->GoAway();
      });
    }
    // The writer and the flood loop run alongside; this coroutine becomes the reader and lasts
    // until the control stream fails.
    asio::co_spawn(ex(), controlWriter(sess), asio::detached);
    asio::co_spawn(ex(), floods(sess), asio::detached);
    co_await controlReader(sess);
  }

  asio::awaitable<void> controlWriter(std::shared_ptr<Session> sess) {
    for (;;) {
      while (sess->sendQ.empty() && !sess->closed) co_await sess->sendWake.async_wait(kWait);
      // Messages still queued when the session ends are dropped.
      if (sess->closed) co_return;
      msg::Message m = std::move(sess->sendQ.front());
      sess->sendQ.pop_front();
      // A failed write ends the session, which also closes the control stream under the reader.
      if (auto r = co_await msg::WriteMsg(*sess->ctrl, m); !r) {
        endSession(sess, r.error().Message());
        co_return;
      }
    }
  }

  asio::awaitable<void> controlReader(std::shared_ptr<Session> sess) {
    for (;;) {
      auto m = co_await msg::ReadMsg(*sess->ctrl);
      if (!m) {
        endSession(sess, m.error().Message());
        co_return;
      }
      // A message read after endSession has run, for example after a drop timer, is ignored.
      if (sess->closed) co_return;
      if (auto* np = std::get_if<msg::NewProxy>(&*m)) {
        handleNewProxy(sess, *np);
      } else if (auto* cp = std::get_if<msg::CloseProxy>(&*m)) {
        logf("close proxy {} of {}", Quote(cp->ProxyName), sess->runID);
        note([&](TunnelSeen& t) { t.CloseProxies.push_back({sess->runID, cp->ProxyName}); });
        // Only the owning session may remove a proxy; a CloseProxy for another session's name is
        // recorded but has no effect.
        if (auto it = proxies.find(cp->ProxyName);
            it != proxies.end() && it->second->session.lock() == sess) {
          removeProxy(it->second);
        }
      } else if (std::holds_alternative<msg::Ping>(*m)) {
        note([&](TunnelSeen& t) { ++t.Pings; });
        msg::Pong pong;
        // The Pong goes through the send queue so it stays in order with other control messages;
        // PongError lets tests make it carry an error.
        pong.Error = sw().PongError;
        sess->Send(pong);
      }
      // Anything else is not for the server; ignored.
    }
  }

  // The flood switches, acted on while they are set and the session lives.
  asio::awaitable<void> floods(std::shared_ptr<Session> sess) {
    static constexpr std::size_t kStreamData = 64 * 1024;
    // Caps flood streams: past this count, the oldest one is reset and dropped.
    static constexpr std::size_t kMaxFloodStreams = 4096;
    auto data = std::make_shared<std::vector<std::uint8_t>>(kStreamData, std::uint8_t{'f'});
    // Ping floods need the WebSocket under the multiplexer; if the cast yields null, PingFlood is
    // ignored.
    auto ws = std::dynamic_pointer_cast<tunnel::transport::WebSocketStream>(sess->mux->Conn());
    asio::steady_timer tick(ex());
    auto nextTick = std::chrono::steady_clock::now();
    std::uint32_t pingID = 0x80000000u;  // clear of the session's own ping IDs
    // Room for 1024 encoded ping headers sent back to back.
    std::vector<std::uint8_t> pings(1024 * yamux::kHeaderSize);
    while (!sess->closed && !stopping) {
      TunnelSwitches s = sw();
      if (s.PingFlood && ws) {
        for (std::size_t i = 0; i < 1024; ++i) {
          yamux::Header h{.type = yamux::FrameType::Ping, .flags = yamux::kFlagSYN, .length = pingID++};
          yamux::EncodeHeader(h, std::span<std::uint8_t, yamux::kHeaderSize>(pings.data() + i * yamux::kHeaderSize,
                                                                             yamux::kHeaderSize));
        }
        // Whole yamux frames in one WebSocket frame: the session's own writes never split them.
        if (co_await ws->Write(asio::buffer(pings))) break;
        // Let the session's own writes (waiting for the WebSocket writer) go first.
        co_await asio::post(ex(), asio::use_awaitable);
        if (co_await ws->WritePings(pingID, 256)) break;
        co_await asio::post(ex(), asio::use_awaitable);
        // Each round counts 1024 raw pings plus 256 from WritePings; with PingFlood set, rounds
        // repeat without sleeping.
        note([&](TunnelSeen& t) { t.FloodPings += 1024 + 256; });
      }
      // Request and stream floods run at most once every 10 ms. ReqWorkConnFlood = 5 queues about
      // 500 ReqWorkConn per second, and pauses while 10,000 or more messages are queued.
      if (std::chrono::steady_clock::now() >= nextTick) {
        nextTick = std::chrono::steady_clock::now() + 10ms;
        if (s.ReqWorkConnFlood > 0 && sess->sendQ.size() < 10000) {
          for (int i = 0; i < s.ReqWorkConnFlood; ++i) sess->Send(msg::ReqWorkConn{});
          note([&](TunnelSeen& t) { t.FloodReqWorkConns += s.ReqWorkConnFlood; });
        }
        for (int i = 0; i < s.OpenStreamsFlood; ++i) {
          auto [ec, st] = sess->mux->OpenStream();
          if (ec) break;
          sess->floodStreams.push_back(st);
          if (sess->floodStreams.size() > kMaxFloodStreams) {
            sess->floodStreams.front()->Reset();
            sess->floodStreams.pop_front();
          }
          note([&](TunnelSeen& t) { ++t.FloodStreams; });
          // Each flood stream writes 64 KiB of 'f' bytes in its own coroutine; the captured
          // shared_ptr keeps the buffer alive for the write.
          asio::co_spawn(ex(), [st, data]() -> asio::awaitable<void> {
            co_await st->Write(asio::buffer(*data));
          }, asio::detached);
        }
      }
      // Without PingFlood the loop sleeps until the next tick; with it, the awaited writes and
      // posts pace the loop instead.
      if (!s.PingFlood) {
        tick.expires_at(nextTick);
        co_await tick.async_wait(kWait);
      }
    }
    // Flood streams are reset rather than closed when the session or the server ends.
    for (auto& st : sess->floodStreams) st->Reset();
    sess->floodStreams.clear();
  }

  // Ends a session once: its proxies go, visitors waiting for it are turned away.
  void endSession(const std::shared_ptr<Session>& sess, const std::string& why) {
    // Reader, writer, timers, replacement and dropAll can all call this; the cleanup below runs
    // only for the first call.
    if (sess->closed) return;
    sess->closed = true;
    sess->sendWake.cancel();
    sess->dropTimer.cancel();
    sess->goAwayTimer.cancel();
    if (sess->ctrl) sess->ctrl->Close();
    // Iterates over a copy because removeProxy erases from sess->proxies.
    for (const auto& name : std::set<std::string>(sess->proxies)) {
      if (auto it = proxies.find(name); it != proxies.end()) removeProxy(it->second);
    }
    // Cancelling wakes each waiting getWorkConn with a null stream, so its visitor is turned away.
    for (auto& w : sess->waiting) w->timer.cancel();
    sess->waiting.clear();
    for (auto& s : sess->idle) s->Close();
    sess->idle.clear();
    // Erased only while the map still holds this very session, so a later session with the same
    // run ID is never removed here.
    if (auto it = sessions.find(sess->runID); it != sessions.end() && it->second == sess) {
      sessions.erase(it);
    }
    // The control stream is the session: without it the connection has no use.
    sess->mux->Close();
    logf("session {} closed: {}", sess->runID, why);
    note([&](TunnelSeen& t) { t.ClosedSessions.push_back(sess->runID); });
  }

  // ---- proxies -----------------------------------------------------------------------

  void handleNewProxy(const std::shared_ptr<Session>& sess, const msg::NewProxy& np) {
    TunnelSwitches s = sw();
    // NoNewProxyAnswer records the request and sends nothing; no proxy is registered.
    if (s.NoNewProxyAnswer) {
      logf("proxy {} [{}] of {} left unanswered", Quote(np.ProxyName), np.ProxyType, sess->runID);
      note([&](TunnelSeen& t) {
        t.NewProxies.push_back({sess->runID, np.ProxyName, np.ProxyType, np.UseEncryption,
                                np.UseCompression, np.RemotePort, {}, "", ""});
      });
      return;
    }
    auto p = std::make_shared<Proxy>();
    p->cfg = np;
    p->session = sess;
    std::string err;
    // Checks run in order and the first failure becomes the refusal: injected error, empty name,
    // name already taken, then the type-specific checks.
    if (!s.NewProxyError.empty()) {
      err = s.NewProxyError;
    } else if (np.ProxyName.empty()) {
      err = "proxy name is empty";
    } else if (proxies.contains(np.ProxyName)) {
      err = fmt::format("proxy [{}] is already in use", np.ProxyName);
    } else if (np.ProxyType == "tcp") {
      if (np.RemotePort < 0 || np.RemotePort > 65535) {
        err = fmt::format("remote port {} is out of range", np.RemotePort);
      } else if (auto port = listen(opt.ProxyBindAddr, static_cast<int>(np.RemotePort)); !port) {
        err = fmt::format("remote port {} is not available: {}", np.RemotePort,
                          port.error().Message());
      } else {
        // listen has just appended this acceptor, so back() is it.
        p->listener = acceptors.back();
        p->port = *port;
        // The reported address uses the public Host, not the bind address: host "tun.test" with
        // port 40000 gives "tun.test:40000".
        p->remoteAddr = tunnel::io::JoinHostPort(opt.Host, static_cast<std::uint16_t>(*port));
      }
    } else if (np.ProxyType == "http") {
      for (const auto& d : np.CustomDomains) {
        // Custom domains are trimmed and lower-cased, and blank ones are skipped; subdomain "App"
        // under host "tun.test" becomes "app.tun.test".
        if (!TrimSpace(d).empty()) p->domains.push_back(ToLower(TrimSpace(d)));
      }
      if (!np.SubDomain.empty()) p->domains.push_back(ToLower(np.SubDomain) + "." + opt.Host);
      if (p->domains.empty()) {
        err = "no custom domain or subdomain given";
      } else if (auto r = router.Add(np.ProxyName, p->domains, np.Locations); !r) {
        err = r.error().Message();
      } else {
        p->remoteAddr = Join(p->domains, ",");
      }
    } else {
      err = fmt::format("proxy type [{}] is not supported", np.ProxyType);
    }

    TunnelProxySeen rec{sess->runID, np.ProxyName, np.ProxyType, np.UseEncryption,
                        np.UseCompression, np.RemotePort, p->domains, "", err};
    msg::NewProxyResp resp;
    resp.ProxyName = np.ProxyName;
    if (err.empty()) {
      proxies[np.ProxyName] = p;
      sess->proxies.insert(np.ProxyName);
      resp.RemoteAddr = p->remoteAddr;
      rec.RemoteAddr = p->remoteAddr;
      // The accept loop starts only after the proxy is stored, so every visitor it accepts finds a
      // registered proxy.
      if (p->listener) asio::co_spawn(ex(), tcpAcceptLoop(p), asio::detached);
      logf("proxy {} [{}] of {} at {}", Quote(np.ProxyName), np.ProxyType, sess->runID,
           p->remoteAddr);
      publishStatus();
    } else {
      if (p->listener) p->listener->close();
      resp.Error = err;
      logf("proxy {} [{}] of {} refused: {}", Quote(np.ProxyName), np.ProxyType, sess->runID,
           err);
    }
    note([&](TunnelSeen& t) { t.NewProxies.push_back(rec); });
    // The reply goes through the session's send queue; DuplicateNewProxyResp sends the same reply
    // a second time.
    sess->Send(resp);
    if (s.DuplicateNewProxyResp) sess->Send(resp);
  }

  void removeProxy(const std::shared_ptr<Proxy>& p) {
    // Closing the listener ends its tcpAcceptLoop; removing it from acceptors means shutdown no
    // longer holds it.
    if (p->listener) {
      ErrorCode ignored;
      p->listener->close(ignored);
      std::erase(acceptors, p->listener);
    }
    router.Remove(p->cfg.ProxyName);
    if (auto s = p->session.lock()) s->proxies.erase(p->cfg.ProxyName);
    proxies.erase(p->cfg.ProxyName);
    publishStatus();
  }

  asio::awaitable<void> tcpAcceptLoop(std::shared_ptr<Proxy> p) {
    for (;;) {
      auto [ec, socket] = co_await p->listener->async_accept(kWait);
      if (ec) {
        // A closed listener, because the proxy was removed or the server shut down, ends the loop;
        // other accept errors are retried.
        if (!p->listener->is_open()) co_return;
        continue;
      }
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto visitor = std::make_shared<tunnel::io::TcpStream>(std::move(socket));
      track(visitor);
      // TCP visitors have no prefix because nothing was read from them before the relay.
      asio::co_spawn(ex(), serveVisitor(p, visitor, ""), asio::detached);
    }
  }

  asio::awaitable<void> serveVisitorHTTP(StreamPtr conn, HttpRequestHead head, std::string data,
                                         std::size_t headSize) {
    std::string host = HostOnly(head.Get("Host"));
    std::string path = head.Target;
    if (HasPrefix(path, "http://") || HasPrefix(path, "https://")) {
      // Absolute form: host and path come from the target.
      std::size_t start = path.find("//") + 2;
      std::size_t slash = path.find('/', start);
      host = HostOnly(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (std::size_t q = path.find('?'); q != std::string::npos) path.resize(q);

    // Routing goes by host and path; the status page is served only when no route matches.
    auto name = router.Lookup(host, path);
    if (!name) {
      if (path == kStatusPath && head.Method == "GET") {
        // (Header lists are built outside co_await expressions: g++ 12 cannot keep an
        // initializer list's array in a coroutine frame.)
        std::vector<std::pair<std::string, std::string>> extra{{"Content-Type", "application/json"}};
        std::string body = statusJSON() + "\n";
        co_await reply(conn, 200, "OK", body, extra);
      } else {
        std::string body = fmt::format("no tunnel for host {}\n", host);
        co_await reply(conn, 404, "Not Found", body);
      }
      co_return;
    }
    auto p = proxies.at(*name);
    const msg::NewProxy& cfg = p->cfg;
    // Basic auth applies when either credential is set, and the header must match exactly: user
    // "u" with password "p" needs "Basic dTpw".
    if (!cfg.HTTPUser.empty() || !cfg.HTTPPwd.empty()) {
      std::string want = "Basic " + Base64(cfg.HTTPUser + ":" + cfg.HTTPPwd);
      if (!SameKey(std::string(TrimSpace(head.Get("Authorization"))), want)) {
        std::vector<std::pair<std::string, std::string>> extra{
            {"WWW-Authenticate", "Basic realm=\"Restricted\""}};
        co_await reply(conn, 401, "Unauthorized", "unauthorized\n", extra);
        co_return;
      }
    }
    // Forward the head as it came unless the proxy rewrites it.
    std::string prefix;
    // A rewrite rebuilds the head and then appends the body bytes already read; otherwise the
    // bytes go out exactly as received.
    if (!cfg.HostHeaderRewrite.empty() || !cfg.Headers.empty()) {
      if (!cfg.HostHeaderRewrite.empty()) head.Set("Host", cfg.HostHeaderRewrite);
      for (const auto& [k, v] : cfg.Headers) head.Set(k, v);
      prefix = head.Serialize() + data.substr(headSize);
    } else {
      prefix = std::move(data);
    }
    co_await serveVisitor(p, conn, std::move(prefix));
  }

  // Carries one visitor through a work connection of the proxy's session.
  asio::awaitable<void> serveVisitor(std::shared_ptr<Proxy> p, StreamPtr visitor,
                                     std::string prefix) {
    // A proxy whose session has ended gets no work connection, the same outcome as a timeout.
    auto sess = p->session.lock();
    StreamPtr work;
    if (sess) work = co_await getWorkConn(sess);
    if (!work) {
      logf("no work connection for proxy {} within {} ms", Quote(p->cfg.ProxyName),
           opt.WorkConnTimeout.count());
      // Only HTTP visitors, which have a prefix, get a 502 page; a TCP visitor is just closed.
      if (!prefix.empty()) {
        co_await reply(visitor, 502, "Bad Gateway", "tunnel unavailable\n");
      }
      visitor->Close();
      co_return;
    }
    // The source is the visitor's address and the destination is the server's local end of the
    // visitor connection.
    auto [srcAddr, srcPort] = SplitAddr(visitor->RemoteAddr());
    auto [dstAddr, dstPort] = SplitAddr(visitor->LocalAddr());
    msg::StartWorkConn start;
    start.ProxyName = p->cfg.ProxyName;
    start.SrcAddr = srcAddr;
    start.SrcPort = srcPort;
    start.DstAddr = dstAddr;
    start.DstPort = dstPort;
    // StartWorkConnError lets tests put an error in StartWorkConn; the connection is then dropped
    // right after it is sent.
    start.Error = sw().StartWorkConnError;
    msg::Message m = start;
    auto w = co_await msg::WriteMsg(*work, m);
    if (!w || !start.Error.empty()) {
      work->Close();
      visitor->Close();
      co_return;
    }

    // The client compresses, then encrypts: undo it in the reverse order.
    StreamPtr s = work;
    if (p->cfg.UseEncryption) {
      auto enc = tunnel::io::WithEncryption(s, opt.Token);
      if (!enc) {
        logf("work connection of proxy {}: {}", Quote(p->cfg.ProxyName), enc.error().Message());
        work->Close();
        visitor->Close();
        co_return;
      }
      s = *enc;
    }
    std::function<void()> recycle;
    // recycle returns the compressor to its pool and is called on each exit after this point.
    if (p->cfg.UseCompression) std::tie(s, recycle) = tunnel::io::WithCompressionFromPool(s);
    note([&](TunnelSeen& t) { ++t.WorkConns; });
    // The HTTP bytes already read go first, through the same encryption and compression as the
    // rest.
    if (!prefix.empty()) {
      if (auto ec = co_await s->Write(asio::buffer(prefix))) {
        s->Close();
        visitor->Close();
        if (recycle) recycle();
        co_return;
      }
    }
    // Relays both ways until either side ends, using 128 KiB buffers.
    co_await tunnel::io::Join(visitor, s, kBusyVisitorBuffer);
    if (recycle) recycle();
  }

  // A work connection for a visitor: an idle one, or the next the client opens after a
  // ReqWorkConn; none after the time limit or when the session ends.
  asio::awaitable<StreamPtr> getWorkConn(std::shared_ptr<Session> sess) {
    // An idle work connection is used at once, without asking the client.
    if (!sess->idle.empty()) {
      StreamPtr s = sess->idle.front();
      sess->idle.pop_front();
      co_return s;
    }
    auto w = std::make_shared<WorkWaiter>(ex());
    sess->waiting.push_back(w);
    // The waiter is queued before ReqWorkConn is sent, so a quick NewWorkConn finds it.
    sess->Send(msg::ReqWorkConn{});
    w->timer.expires_after(opt.WorkConnTimeout);
    // Ends when the timer fires or when handleWorkConn or endSession cancels it; stream stays null
    // unless handleWorkConn filled it.
    co_await w->timer.async_wait(kWait);
    // Marks the wait as over; together with the erase below, this waiter can no longer be given a
    // connection.
    w->done = true;
    std::erase(sess->waiting, w);
    co_return w->stream;
  }

  void handleWorkConn(const std::shared_ptr<yamux::Session>& mux, StreamPtr stream,
                      const msg::NewWorkConn& nwc) {
    auto it = sessions.find(nwc.RunID);
    // Work connections must come over the connection their session logged in on.
    if (it == sessions.end() || it->second->mux != mux || it->second->closed) {
      logf("work connection for unknown run ID {}", Quote(nwc.RunID));
      stream->Close();
      return;
    }
    auto& sess = it->second;
    // Waiters are served oldest first, and finished ones are skipped.
    while (!sess->waiting.empty()) {
      auto w = sess->waiting.front();
      sess->waiting.pop_front();
      if (w->done) continue;
      w->stream = stream;
      w->timer.cancel();
      return;
    }
    // With no waiter, up to kMaxIdleWorkConns connections are kept for later visitors; the ninth
    // is closed.
    if (sess->idle.size() >= kMaxIdleWorkConns) {
      stream->Close();
      return;
    }
    sess->idle.push_back(stream);
  }

  // ---- status and shutdown ------------------------------------------------------------

  std::string statusJSON() {
    // Copies seen and status under mu, then builds the JSON without the lock. Privilege keys,
    // timestamps and metas are left out.
    TunnelSeen t;
    std::vector<TunnelProxyStatus> st;
    {
      std::lock_guard l(mu);
      t = seen;
      st = status;
    }
    json::Value logins = json::Value::array();
    for (const auto& l : t.Logins) {
      logins.push_back({{"user", l.User},
                        {"prev_run_id", l.PrevRunID},
                        {"run_id", l.RunID},
                        {"version", l.Version},
                        {"os", l.Os},
                        {"arch", l.Arch},
                        {"pool_count", l.PoolCount},
                        {"error", l.Error},
                        {"answered", l.Answered}});
    }
    json::Value newProxies = json::Value::array();
    for (const auto& p : t.NewProxies) {
      newProxies.push_back({{"run_id", p.RunID},
                            {"proxy_name", p.Name},
                            {"proxy_type", p.Type},
                            {"use_encryption", p.UseEncryption},
                            {"use_compression", p.UseCompression},
                            {"remote_port", p.RemotePort},
                            {"domains", p.Domains},
                            {"remote_addr", p.RemoteAddr},
                            {"error", p.Error}});
    }
    json::Value closes = json::Value::array();
    for (const auto& c : t.CloseProxies) {
      closes.push_back({{"run_id", c.RunID}, {"proxy_name", c.ProxyName}});
    }
    json::Value proxiesNow = json::Value::array();
    for (const auto& p : st) {
      proxiesNow.push_back({{"run_id", p.RunID},
                            {"proxy_name", p.Name},
                            {"proxy_type", p.Type},
                            {"remote_addr", p.RemoteAddr},
                            {"port", p.Port},
                            {"domains", p.Domains}});
    }
    json::Value v = json::Value::object();
    v["logins"] = std::move(logins);
    v["new_proxies"] = std::move(newProxies);
    v["close_proxies"] = std::move(closes);
    v["closed_sessions"] = t.ClosedSessions;
    v["pings"] = t.Pings;
    v["work_conns"] = t.WorkConns;
    v["proxies"] = std::move(proxiesNow);
    return json::Marshal(v);
  }

  void dropAll() {
    // Iterates over a copy because endSession erases from sessions, then closes every multiplexed
    // connection, including those without a session.
    for (auto& [id, sess] : std::map<std::string, std::shared_ptr<Session>>(sessions)) {
      endSession(sess, "dropped");
    }
    for (auto& m : std::set<std::shared_ptr<yamux::Session>>(muxes)) m->Close();
  }

  void shutdown() {
    // Runs on the server thread: stop accepting, end the sessions, close every tracked connection,
    // then release the work guard so run can return once the remaining tasks finish.
    stopping = true;
    for (auto& a : acceptors) {
      ErrorCode ignored;
      a->close(ignored);
    }
    dropAll();
    for (auto& w : conns) {
      if (auto s = w.lock()) s->Close();
    }
    work.reset();
  }
};

TunnelServer::TunnelServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelServer::~TunnelServer() { Stop(); }

// Fills in the default Host, makes fresh certificates, optionally writes the CA file, binds the
// listeners, and only then starts the thread, so an early error leaves no thread running.
Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(TunnelServerOptions options) {
  auto impl = std::make_shared<Impl>();
  if (options.Host.empty()) options.Host = kav::build::TunnelHost;
  options.Host = ToLower(options.Host);
  impl->opt = std::move(options);
  // switches starts from the options and is changed afterwards only through SetSwitches.
  impl->switches = impl->opt.Switches;
  const auto& opt = impl->opt;

  auto certs = GenerateTunnelCertificates(opt.Host);
  if (!certs) return WrapFail("tunnel server certificates", certs.error());
  impl->certs = std::move(*certs);
  if (!opt.CAFile.empty()) {
    // Mode 0644 so that clients can read the CA certificate.
    if (auto r = WriteFileAtomic(opt.CAFile, impl->certs.CACertPEM, 0644); !r) {
      return WrapFail("write CA file", r.error());
    }
  }
  auto tls = TlsServerContext::New(impl->certs.CertPEM, impl->certs.KeyPEM);
  if (!tls) return Fail(tls.error());
  impl->tls = *tls;

  // Concurrency hint 1: one thread runs every task, which is what lets the server state in Impl go
  // without locks.
  impl->io = std::make_unique<asio::io_context>(1);
  auto tunnelPort = impl->listen(opt.BindAddr, opt.TunnelPort);
  if (!tunnelPort) return WrapFail("tunnel port", tunnelPort.error());
  impl->tunnelPort = *tunnelPort;
  auto tunnelAcceptor = impl->acceptors.back();
  std::shared_ptr<tcp::acceptor> httpAcceptor, httpsAcceptor;
  // A negative port means no such listener, and 0 asks for an ephemeral one.
  if (opt.HTTPPort >= 0) {
    auto port = impl->listen(opt.BindAddr, opt.HTTPPort);
    if (!port) return WrapFail("HTTP port", port.error());
    impl->httpPort = *port;
    httpAcceptor = impl->acceptors.back();
  }
  if (opt.HTTPSPort >= 0) {
    auto port = impl->listen(opt.BindAddr, opt.HTTPSPort);
    if (!port) return WrapFail("HTTPS port", port.error());
    impl->httpsPort = *port;
    httpsAcceptor = impl->acceptors.back();
  }

  // Coroutines get a raw pointer; Impl outlives the thread because Stop joins it before the
  // TunnelServer releases Impl.
  Impl* raw = impl.get();
  asio::co_spawn(*impl->io, raw->acceptLoop(tunnelAcceptor, Listener::Tunnel), asio::detached);
  if (httpAcceptor) {
    asio::co_spawn(*impl->io, raw->acceptLoop(httpAcceptor, Listener::HTTP), asio::detached);
  }
  if (httpsAcceptor) {
    asio::co_spawn(*impl->io, raw->acceptLoop(httpsAcceptor, Listener::HTTPS), asio::detached);
  }
  impl->work.emplace(impl->io->get_executor());
  // The thread sets runDone when run returns, so Stop can wait for that with a time limit.
  impl->thread = std::thread([raw] {
    raw->io->run();
    {
      std::lock_guard l(raw->runMu);
      raw->runDone = true;
    }
    raw->runCv.notify_all();
  });
  return std::unique_ptr<TunnelServer>(new TunnelServer(std::move(impl)));
}

// Posts shutdown to the server thread, waits up to kStopTimeout for run to return, then stops the
// context anyway and joins the thread.
void TunnelServer::Stop() {
  Impl& i = *impl_;
  {
    std::lock_guard l(i.runMu);
    if (i.stopped) return;
    i.stopped = true;
  }
  if (i.thread.joinable()) {
    asio::post(*i.io, [&i] { i.shutdown(); });
    {
      std::unique_lock l(i.runMu);
      i.runCv.wait_for(l, kStopTimeout, [&] { return i.runDone; });
    }
    i.io->stop();
    i.thread.join();
  }
  // What the tasks left behind goes while the I/O context still exists.
  i.sessions.clear();
  i.proxies.clear();
  i.muxes.clear();
  i.conns.clear();
  i.acceptors.clear();
  // The context goes last, after every object that holds its sockets and timers.
  i.io.reset();
}

const std::string& TunnelServer::BindAddr() const { return impl_->opt.BindAddr; }
int TunnelServer::TunnelPort() const { return impl_->tunnelPort; }
int TunnelServer::HTTPPort() const { return impl_->httpPort; }
int TunnelServer::HTTPSPort() const { return impl_->httpsPort; }
const std::string& TunnelServer::Host() const { return impl_->opt.Host; }
const std::string& TunnelServer::CAFile() const { return impl_->opt.CAFile; }
const std::string& TunnelServer::CACertPEM() const { return impl_->certs.CACertPEM; }

void TunnelServer::SetSwitches(const TunnelSwitches& switches) {
  std::lock_guard l(impl_->mu);
  impl_->switches = switches;
}

TunnelSwitches TunnelServer::Switches() const {
  std::lock_guard l(impl_->mu);
  return impl_->switches;
}

// Posted to the server thread; after Stop it does nothing.
void TunnelServer::DropSessions() {
  Impl* i = impl_.get();
  std::lock_guard l(i->runMu);
  if (i->stopped) return;
  asio::post(*i->io, [i] { i->dropAll(); });
}

// Sends GoAway on every live session without closing it; after Stop it does nothing.
void TunnelServer::GoAwaySessions() {
  Impl* i = impl_.get();
  std::lock_guard l(i->runMu);
  if (i->stopped) return;
  asio::post(*i->io, [i] {
    for (auto& [id, sess] : i->sessions) {
      if (sess->closed) continue;
      i->logf("sending GoAway to session {}", sess->runID);
      i->note([&](TunnelSeen& t) { ++t.GoAways; });
      sess->mux->GoAway();
    }
  });
}

TunnelSeen TunnelServer::Seen() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::vector<TunnelProxyStatus> TunnelServer::Proxies() const {
  std::lock_guard l(impl_->mu);
  return impl_->status;
}

// Returns whether pred held on seen before the timeout; pred is checked again each time note or
// publishStatus wakes cv.
bool TunnelServer::WaitSeen(const std::function<bool(const TunnelSeen&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return pred(impl_->seen); });
}

bool TunnelServer::WaitProxies(
    const std::function<bool(const std::vector<TunnelProxyStatus>&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return pred(impl_->status); });
}

// Callable from any thread, since statusJSON reads only state copied under mu.
std::string TunnelServer::StatusJSON() const { return impl_->statusJSON(); }

}  // namespace kav::sandbox
