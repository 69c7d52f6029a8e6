// The sandbox tunnel server driven by a scripted client over loopback.
#include "sandbox/tunnel_server.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "sandbox/http_head.hpp"
#include "tunnel/io/wrap.hpp"
#include "tunnel/msg/msg_io.hpp"
#include "tunnel_client.hpp"
#include "yamux/errors.hpp"
#include "yamux/stream.hpp"

namespace kav::sandbox {
namespace {

using namespace std::chrono_literals;
namespace msg = tunnel::msg;
namespace t = kav::testing;
using MuxPtr = std::shared_ptr<yamux::Session>;

// Plays the client's side of work connections: answers every ReqWorkConn with a new
// stream, NewWorkConn, and hands the stream (after StartWorkConn) to serve.
struct Agent {
  // The session the work streams are opened on.
  MuxPtr mux;
  // The control stream, already wrapped with the token's encryption.
  StreamPtr ctrl;
  std::string runID, token;
  // Set to match the proxy's UseEncryption and UseCompression, so work streams are layered the way
  // the server expects.
  bool encrypt = false, compress = false;
  // Called with each started work stream; it owns the stream until it returns.
  std::function<asio::awaitable<void>(StreamPtr)> serve;
  // Every StartWorkConn received, including refused ones.
  std::vector<msg::StartWorkConn> starts;
  std::deque<msg::Message> other;  // control messages other than ReqWorkConn
};

// Each work connection gets its own yamux stream, announced with the session's run ID so the
// server can tie it to the login.
asio::awaitable<void> HandleWork(std::shared_ptr<Agent> a) {
  auto [ec, stream] = a->mux->OpenStream();
  if (ec) co_return;
  msg::NewWorkConn nwc;
  nwc.RunID = a->runID;
  // (Messages go to WriteMsg as named variants and results land in variables: g++ 12
  // mishandles temporaries around co_await.)
  msg::Message m = nwc;
  auto w = co_await msg::WriteMsg(*stream, m);
  if (!w) co_return;
  msg::StartWorkConn start;
  auto r = co_await msg::ReadMsgInto(*stream, start);
  if (!r) co_return;
  a->starts.push_back(start);
  // A StartWorkConn carrying an error ends the work connection before any data flows; it is still
  // recorded in starts.
  if (!start.Error.empty()) {
    stream->Close();
    co_return;
  }
  // Compression inside encryption, as the tunnel client layers them.
  StreamPtr s = stream;
  if (a->encrypt) s = t::Encrypted(s, a->token);
  std::function<void()> recycle;
  // The returned recycle function gives the compressor back to its pool, which is why it runs only
  // after serve is done with the stream.
  if (a->compress) std::tie(s, recycle) = tunnel::io::WithCompressionFromPool(s);
  co_await a->serve(s);
  if (recycle) recycle();
}

// Reads the control stream until it fails, as when the session closes. Work requests are served in
// detached coroutines so the loop keeps reading; each holds the shared Agent so it outlives this
// loop.
asio::awaitable<void> RunAgent(std::shared_ptr<Agent> a) {
  for (;;) {
    auto m = co_await msg::ReadMsg(*a->ctrl);
    if (!m) co_return;
    if (std::holds_alternative<msg::ReqWorkConn>(*m)) {
      asio::co_spawn(a->ctrl->Executor(), HandleWork(a), asio::detached);
    } else {
      a->other.push_back(*m);
    }
  }
}

// Echoes what it reads until the end of the stream.
asio::awaitable<void> Echo(StreamPtr s) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
    // Any read error, end of stream included, stops the echo.
    if (ec) break;
    // A nonzero error code returned from Write also stops the loop.
    if (co_await s->Write(asio::buffer(buf, n))) break;
  }
  s->Close();
}

// A local HTTP service: answers one request with the request head as body.
asio::awaitable<void> EchoHead(StreamPtr s) {
  // Reads one byte at a time so nothing past the blank line is consumed.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(&c, 1));
    if (ec) co_return;
    head += c;
  }
  // The body is the head exactly as received, so a caller can see which Host and headers reached
  // the local service.
  std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 head.size(), head);
  co_await s->Write(asio::buffer(resp));
  s->Close();
}

// Polls cond every 10 ms until it holds or limit passes (for what the server does after
// the last message a client can wait for).
asio::awaitable<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 5000ms) {
  auto ex = co_await asio::this_coro::executor;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    // The condition is tested once more after the deadline passes, so it holding at the last
    // moment still counts as success.
    if (cond()) co_return true;
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await t::Sleep(ex, 10ms);
  }
}

// The same seed always yields the same bytes, so each visitor's payload can be recreated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class TunnelServerTest : public ::testing::Test {
 protected:
  void StartServer(TunnelServerOptions o = {}) {
    // Every test server uses this host, whatever the options say, to match the name DialTunnel
    // verifies by default.
    o.Host = "kav.localhost";
    // Log lines are kept under logMu_, which Logged takes as well.
    o.Log = [this](const std::string& line) {
      std::lock_guard l(logMu_);
      logs_.push_back(line);
    };
    auto s = TunnelServer::Start(std::move(o));
    // An ASSERT in a void helper only returns from the helper; a failed start leaves server_
    // empty.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  asio::awaitable<MuxPtr> Dial() {
    auto [ec, mux] = co_await t::DialTunnel(io_.get_executor(), server_->TunnelPort(),
                                            server_->CACertPEM());
    // On failure the test is marked failed and the returned session may be unusable; callers check
    // it before use.
    EXPECT_FALSE(ec) << ec.message();
    co_return mux;
  }

  // Dials, logs in and returns an agent over the encrypted control stream (not yet running).
  asio::awaitable<std::shared_ptr<Agent>> Session(const std::string& token = "",
                                                  const std::string& runID = "") {
    // Returns nullptr on any failure, whether in dialing, transport or a refused login, so callers
    // can CO_ASSERT on it.
    auto a = std::make_shared<Agent>();
    a->token = token;
    a->mux = co_await Dial();
    if (!a->mux) co_return nullptr;
    auto r = co_await t::DoLogin(a->mux, t::MakeLogin(token, "u-test", runID));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) co_return nullptr;
    auto& [stream, resp] = *r;
    EXPECT_EQ(resp.Error, "");
    if (!resp.Error.empty()) co_return nullptr;
    a->runID = resp.RunID;
    // Login traffic is plain; everything after it on the control stream is encrypted with the
    // token's key.
    a->ctrl = t::Encrypted(stream, token);
    co_return a;
  }

  // Sends NewProxy and reads the answer (before the agent runs).
  asio::awaitable<msg::NewProxyResp> Register(Agent& a, msg::NewProxy np) {
    msg::NewProxyResp resp;
    msg::Message m = np;
    auto w = co_await msg::WriteMsg(*a.ctrl, m);
    EXPECT_TRUE(w.has_value());
    auto r = co_await msg::ReadMsgInto(*a.ctrl, resp);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    co_return resp;
  }

  // Uses RunTest's default 30 s limit.
  void Run(std::function<asio::awaitable<void>()> fn) { t::RunTest(io_, std::move(fn)); }

  bool Logged(std::string_view text) {
    std::lock_guard l(logMu_);
    for (const auto& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  asio::io_context io_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Declared last, so it is destroyed first and its log callback never outlives logs_ or logMu_.
  std::unique_ptr<TunnelServer> server_;  // last: stopped before what its log callback uses
};

msg::NewProxy TCPProxy(const std::string& name, int remotePort = 0) {
  msg::NewProxy np;
  np.ProxyName = name;
  np.ProxyType = "tcp";
  np.RemotePort = remotePort;
  return np;
}

msg::NewProxy HTTPProxy(const std::string& name, std::vector<std::string> domains) {
  msg::NewProxy np;
  np.ProxyName = name;
  np.ProxyType = "http";
  np.CustomDomains = std::move(domains);
  return np;
}

// Takes the number after the last colon, so "kav.localhost:40123" yields 40123.
int PortOf(const std::string& remoteAddr) {
  return std::stoi(remoteAddr.substr(remoteAddr.rfind(':') + 1));
}

TEST_F(TunnelServerTest, LoginIsAnsweredWithRunIDOrRefusal) {
  struct Case {
    std::string serverToken, clientToken, refuse, wantError;
  } cases[] = {
      {"", "", "", ""},
      {"s3cret", "s3cret", "", ""},
      {"s3cret", "", "", "invalid privilege key"},
      {"", "s3cret", "", "invalid privilege key"},
      {"", "", "no entry today", "no entry today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverToken + "/" + c.clientToken + "/" + c.refuse);
    TunnelServerOptions o;
    o.Token = c.serverToken;
    o.Switches.RefuseLogin = c.refuse;
    // Every case gets a fresh server, so Seen holds exactly that case's single login.
    StartServer(o);
    Run([&]() -> asio::awaitable<void> {
      auto mux = co_await Dial();
      CO_ASSERT_TRUE(mux);
      auto r = co_await t::DoLogin(mux, t::MakeLogin(c.clientToken, "u-ann"));
      CO_ASSERT_TRUE(r.has_value());
      const auto& resp = std::get<1>(*r);
      EXPECT_EQ(resp.Error, c.wantError);
      if (c.wantError.empty()) {
        // An accepted login gets a 16-character run ID; a refused one gets none.
        EXPECT_EQ(resp.RunID.size(), 16u);
      } else {
        EXPECT_EQ(resp.RunID, "");
      }
      mux->Close();
    });
    auto seen = server_->Seen();
    ASSERT_EQ(seen.Logins.size(), 1u);
    EXPECT_EQ(seen.Logins[0].User, "u-ann");
    EXPECT_EQ(seen.Logins[0].Error, c.wantError);
    EXPECT_TRUE(seen.Logins[0].Answered);
    EXPECT_EQ(seen.Logins[0].Version, "0.51.3");
    EXPECT_EQ(seen.Logins[0].PoolCount, 1);
    // The server is stopped before the next case starts another one.
    server_.reset();
  }
}

TEST_F(TunnelServerTest, ReturningClientKeepsItsRunIDUnlessSwitchedOff) {
  StartServer();
  Run([&]() -> asio::awaitable<void> {
    auto first = co_await Session();
    CO_ASSERT_TRUE(first);
    // Closing the session lets the next login offer the same run ID as PrevRunID.
    first->mux->Close();
    auto again = co_await Session("", first->runID);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->runID, first->runID);

    // A run ID this server never gave out is not taken over.
    auto stranger = co_await Session("", "0123456789abcdef");
    CO_ASSERT_TRUE(stranger);
    // An unknown run ID is replaced with a newly issued one.
    EXPECT_NE(stranger->runID, "0123456789abcdef");

    auto sw = server_->Switches();
    sw.NewRunIDs = true;
    // Setting NewRunIDs makes the server hand out a fresh ID even for a run ID it did issue.
    server_->SetSwitches(sw);
    auto fresh = co_await Session("", first->runID);
    CO_ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->runID, first->runID);
  });
  auto seen = server_->Seen();
  // Four logins: first, again, stranger and fresh. Both again (index 1) and fresh (index 3)
  // offered the first login's run ID.
  ASSERT_EQ(seen.Logins.size(), 4u);
  EXPECT_EQ(seen.Logins[1].PrevRunID, seen.Logins[0].RunID);
  EXPECT_EQ(seen.Logins[3].PrevRunID, seen.Logins[0].RunID);
}

TEST_F(TunnelServerTest, UnansweredLoginLeavesTheStreamOpenAndSilent) {
  TunnelServerOptions o;
  o.Switches.NoLoginAnswer = true;
  StartServer(o);
  Run([&]() -> asio::awaitable<void> {
    auto mux = co_await Dial();
    CO_ASSERT_TRUE(mux);
    auto [ec, stream] = mux->OpenStream();
    CO_ASSERT_TRUE(!ec);
    msg::Message login = t::MakeLogin("");
    auto w = co_await msg::WriteMsg(*stream, login);
    CO_ASSERT_TRUE(w.has_value());
    // Waits until the server has recorded the login, so the read below tests its silence and not a
    // slow answer.
    bool seen = co_await Eventually([&] { return server_->Seen().Logins.size() == 1; });
    EXPECT_TRUE(seen);
    // Bounds the read to 300 ms; the session staying open afterwards shows the server neither
    // answered nor hung up.
    stream->SetReadDeadline(stream->GetClock().Now() + 300ms);
    msg::LoginResp resp;
    auto r = co_await msg::ReadMsgInto(*stream, resp);
    EXPECT_FALSE(r.has_value());  // the read limit, not an answer or a closed stream
    EXPECT_FALSE(mux->IsClosed());
    mux->Close();
  });
  auto seen = server_->Seen();
  ASSERT_EQ(seen.Logins.size(), 1u);
  // An unanswered login is recorded as such and never given a run ID.
  EXPECT_FALSE(seen.Logins[0].Answered);
  EXPECT_EQ(seen.Logins[0].RunID, "");
}

TEST_F(TunnelServerTest, ControlStreamAnswersProxiesAndPings) {
  StartServer();
  // Holds a loopback port open so a proxy asking for it must be refused.
  asio::ip::tcp::acceptor taken(io_, {asio::ip::make_address("127.0.0.1"), 0});
  int takenPort = taken.local_endpoint().port();
  Run([&]() -> asio::awaitable<void> {
    auto a = co_await Session();
    CO_ASSERT_TRUE(a);
    auto p1 = TCPProxy("p1");
    auto ok = co_await Register(*a, p1);
    EXPECT_EQ(ok.ProxyName, "p1");
    EXPECT_EQ(ok.Error, "");
    EXPECT_TRUE(ok.RemoteAddr.starts_with("kav.localhost:")) << ok.RemoteAddr;

    auto dup = co_await Register(*a, p1);
    // A proxy name already registered on the server is refused.
    EXPECT_EQ(dup.Error, "proxy [p1] is already in use");
    auto p2 = TCPProxy("p2", takenPort);
    auto busy = co_await Register(*a, p2);
    EXPECT_NE(busy.Error.find(fmt::format("remote port {} is not available", takenPort)),
              std::string::npos)
        << busy.Error;
    auto p3 = TCPProxy("p3");
    // Only tcp and http types are accepted; anything else is refused by name.
    p3.ProxyType = "xtcp";
    auto odd = co_await Register(*a, p3);
    EXPECT_EQ(odd.Error, "proxy type [xtcp] is not supported");
    auto h0 = HTTPProxy("h0", {});
    auto noDomain = co_await Register(*a, h0);
    // An http proxy without domains is refused.
    EXPECT_EQ(noDomain.Error, "no custom domain or subdomain given");

    msg::Message ping = msg::Ping{};
    auto w = co_await msg::WriteMsg(*a->ctrl, ping);
    CO_ASSERT_TRUE(w.has_value());
    msg::Pong pong;
    auto r = co_await msg::ReadMsgInto(*a->ctrl, pong);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(pong.Error, "");

    // A default-constructed set, so all other switches are off.
    TunnelSwitches sw;
    sw.PongError = "heartbeat refused";
    sw.NewProxyError = "no proxies today";
    server_->SetSwitches(sw);
    w = co_await msg::WriteMsg(*a->ctrl, ping);
    CO_ASSERT_TRUE(w.has_value());
    r = co_await msg::ReadMsgInto(*a->ctrl, pong);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(pong.Error, "heartbeat refused");
    auto p4 = TCPProxy("p4");
    auto refused = co_await Register(*a, p4);
    EXPECT_EQ(refused.Error, "no proxies today");

    // Unanswered: the Pong of a later Ping is the next message. Duplicated: two answers.
    sw = {};
    sw.NoNewProxyAnswer = true;
    server_->SetSwitches(sw);
    auto p5 = TCPProxy("p5");
    msg::Message np5 = p5;
    w = co_await msg::WriteMsg(*a->ctrl, np5);
    CO_ASSERT_TRUE(w.has_value());
    w = co_await msg::WriteMsg(*a->ctrl, ping);
    CO_ASSERT_TRUE(w.has_value());
    auto next = co_await msg::ReadMsg(*a->ctrl);
    CO_ASSERT_TRUE(next.has_value());
    // The Pong arriving first shows no answer was sent for p5.
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
    sw = {};
    sw.DuplicateNewProxyResp = true;
    server_->SetSwitches(sw);
    auto p6 = TCPProxy("p6");
    auto first = co_await Register(*a, p6);
    msg::NewProxyResp second;
    // The duplicate answer arrives straight after the first and equals it in every field.
    r = co_await msg::ReadMsgInto(*a->ctrl, second);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(first.Error, "");
    EXPECT_EQ(second, first);
    a->mux->Close();
  });
  auto seen = server_->Seen();
  // Pings: the first one, the refused one, and the one sent after p5, making 3.
  EXPECT_EQ(seen.Pings, 3);
  // Every NewProxy is recorded, answered or not: p1, the p1 duplicate, p2, p3, h0, p4, p5 and p6
  // make 8, with p4's refusal at index 5.
  ASSERT_EQ(seen.NewProxies.size(), 8u);
  EXPECT_EQ(seen.NewProxies[0].Error, "");
  EXPECT_EQ(seen.NewProxies[5].Error, "no proxies today");
}

TEST_F(TunnelServerTest, TCPProxyCarriesConcurrentVisitorsThroughWorkConnections) {
  struct Case {
    bool encrypt, compress;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (auto [encrypt, compress] : cases) {
    SCOPED_TRACE(fmt::format("encrypt {} compress {}", encrypt, compress));
    TunnelServerOptions o;
    // The token is set only in the encrypting cases; it keys both the control stream and the
    // encrypted work streams.
    o.Token = encrypt ? "tok" : "";
    StartServer(o);
    constexpr int kVisitors = 20;
    std::vector<int> visitorPorts;
    int proxyPort = 0;
    Run([&]() -> asio::awaitable<void> {
      auto a = co_await Session(o.Token);
      CO_ASSERT_TRUE(a);
      auto np = TCPProxy("echo");
      np.UseEncryption = encrypt;
      np.UseCompression = compress;
      auto resp = co_await Register(*a, np);
      CO_ASSERT_TRUE(resp.Error.empty());
      proxyPort = PortOf(resp.RemoteAddr);
      a->encrypt = encrypt;
      a->compress = compress;
      a->serve = Echo;
      // The agent starts only after Register, so the two never read the control stream at the same
      // time.
      asio::co_spawn(io_, RunAgent(a), asio::detached);

      int done = 0;
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kVisitors; ++i) {
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
              auto [ec, v] = co_await t::DialTCP(ex, proxyPort);
              EXPECT_FALSE(ec) << ec.message();
              if (!ec) {
                visitorPorts.push_back(PortOf(v->LocalAddr()));
                // Each visitor sends a distinct payload of 64 KiB + i bytes seeded by i, so
                // crossed streams would show up as a mismatch.
                std::string data = RandomBytes(64 * 1024 + static_cast<std::size_t>(i), i);
                auto wec = co_await v->Write(asio::buffer(data));
                EXPECT_FALSE(wec);
                std::string back = co_await t::ReadN(*v, data.size());
                EXPECT_TRUE(back == data);
                v->Close();
              }
              ++done;
            },
            asio::detached);
      }
      bool all = co_await Eventually([&] { return done == kVisitors; }, 20000ms);
      EXPECT_TRUE(all);
      // Exactly one work connection is started per visitor.
      EXPECT_EQ(a->starts.size(), static_cast<std::size_t>(kVisitors));
      for (const auto& s : a->starts) {
        EXPECT_EQ(s.ProxyName, "echo");
        EXPECT_EQ(s.SrcAddr, "127.0.0.1");
        // SrcPort is the visitor's own local port, and DstPort is the proxy's listening port.
        EXPECT_NE(std::find(visitorPorts.begin(), visitorPorts.end(), s.SrcPort), visitorPorts.end());
        EXPECT_EQ(s.DstAddr, "127.0.0.1");
        EXPECT_EQ(s.DstPort, proxyPort);
        EXPECT_EQ(s.Error, "");
      }
      a->mux->Close();
    });
    // The server counts work connections too, one per visitor.
    EXPECT_EQ(server_->Seen().WorkConns, kVisitors);
    server_.reset();
  }
}

TEST_F(TunnelServerTest, HTTPProxyIsServedByHostOverHTTPHTTPSAndTheTunnelPort) {
  StartServer();
  Run([&]() -> asio::awaitable<void> {
    auto a = co_await Session();
    CO_ASSERT_TRUE(a);
    // (No braced lists inside co_await expressions: g++ 12 cannot keep an initializer
    // list's array across a suspension.)
    auto web = HTTPProxy("web", {"App.kav.localhost"});
    auto resp = co_await Register(*a, web);
    EXPECT_EQ(resp.Error, "");
    // The registered domain comes back lowercased as the proxy's address.
    EXPECT_EQ(resp.RemoteAddr, "app.kav.localhost");
    auto guarded = HTTPProxy("guarded", {"private.kav.localhost"});
    guarded.HTTPUser = "ann";
    guarded.HTTPPwd = "pw";
    guarded.HostHeaderRewrite = "localhost:3000";
    guarded.Headers = {{"X-From", "tunnel"}};
    auto guardedResp = co_await Register(*a, guarded);
    CO_ASSERT_TRUE(guardedResp.Error.empty());
    auto web2 = HTTPProxy("web2", {"app.kav.localhost"});
    auto clash = co_await Register(*a, web2);
    // Another proxy claiming the same domain at the same location is refused by the router.
    EXPECT_NE(clash.Error.find("router config conflict"), std::string::npos) << clash.Error;
    a->serve = EchoHead;
    asio::co_spawn(io_, RunAgent(a), asio::detached);

    auto ex = co_await asio::this_coro::executor;
    auto request = [&](std::string via, std::string host,
                       std::string extra = "") -> asio::awaitable<std::string> {
      // Plain HTTP goes to the HTTP port; https and tunnel both use TLS, with SNI set to the host
      // without its port.
      int port = via == "http" ? server_->HTTPPort()
                 : via == "https" ? server_->HTTPSPort()
                                  : server_->TunnelPort();
      std::tuple<ErrorCode, StreamPtr> c;
      if (via == "http") {
        c = co_await t::DialTCP(ex, port);
      } else {
        c = co_await t::DialTLS(ex, port, server_->CACertPEM(), HostOnly(host));
      }
      auto& [ec, s] = c;
      EXPECT_FALSE(ec) << via << ": " << ec.message();
      if (ec) co_return "";
      std::string req = "GET /x?y=1 HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
      co_await s->Write(asio::buffer(req));
      co_return co_await t::ReadAll(*s);
    };
    std::vector<std::string> vias{"http", "https", "tunnel"};
    for (const std::string& via : vias) {
      SCOPED_TRACE(via);
      // The Host header includes a port; routing ignores it, and the local service receives it
      // unchanged.
      std::string r = co_await request(via, "app.kav.localhost:8443");
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
      EXPECT_NE(r.find("GET /x?y=1 HTTP/1.1\r\nHost: app.kav.localhost:8443\r\n"), std::string::npos)
          << r;
      std::string none = co_await request(via, "nobody.kav.localhost");
      // A host with no proxy is answered 404 on every port.
      EXPECT_TRUE(none.starts_with("HTTP/1.1 404 Not Found")) << none;
    }
    std::string denied = co_await request("http", "private.kav.localhost");
    // The guarded proxy demands credentials before any work connection is used.
    EXPECT_TRUE(denied.starts_with("HTTP/1.1 401 Unauthorized")) << denied;
    std::string allowed =
        co_await request("http", "private.kav.localhost", "Authorization: Basic YW5uOnB3\r\n");
    EXPECT_TRUE(allowed.starts_with("HTTP/1.1 200 OK")) << allowed;
    // The local service sees the rewritten Host and the extra header from the proxy's settings.
    EXPECT_NE(allowed.find("Host: localhost:3000\r\n"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("X-From: tunnel\r\n"), std::string::npos) << allowed;
    a->mux->Close();
  });
}

TEST_F(TunnelServerTest, CloseProxyWithdrawsTheProxy) {
  StartServer();
  Run([&]() -> asio::awaitable<void> {
    auto a = co_await Session();
    CO_ASSERT_TRUE(a);
    auto gone = TCPProxy("gone");
    auto resp = co_await Register(*a, gone);
    CO_ASSERT_TRUE(resp.Error.empty());
    EXPECT_EQ(server_->Proxies().size(), 1u);
    msg::CloseProxy cp;
    cp.ProxyName = "gone";
    msg::Message m = cp;
    auto w = co_await msg::WriteMsg(*a->ctrl, m);
    CO_ASSERT_TRUE(w.has_value());
    // CloseProxy gets no answer, so the test polls until the server has withdrawn the proxy.
    bool empty = co_await Eventually([&] { return server_->Proxies().empty(); });
    EXPECT_TRUE(empty);
    auto ex = co_await asio::this_coro::executor;
    auto [ec, v] = co_await t::DialTCP(ex, PortOf(resp.RemoteAddr));
    // The proxy's listening port is closed along with it.
    EXPECT_EQ(ec, asio::error::connection_refused);
    // The name is free again.
    auto again = co_await Register(*a, gone);
    EXPECT_EQ(again.Error, "");
    a->mux->Close();
  });
  auto seen = server_->Seen();
  ASSERT_EQ(seen.CloseProxies.size(), 1u);
  EXPECT_EQ(seen.CloseProxies[0].ProxyName, "gone");
  // The withdrawal is recorded against the session's run ID.
  EXPECT_EQ(seen.CloseProxies[0].RunID, seen.Logins[0].RunID);
}

TEST_F(TunnelServerTest, SessionsAreDroppedAfterADelayOrOnDemand) {
  for (bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "DropSessions" : "DropAfter");
    TunnelServerOptions o;
    // One pass drops on a 200 ms timer, the other on an explicit DropSessions call.
    if (!onDemand) o.Switches.DropAfter = 200ms;
    StartServer(o);
    Run([&]() -> asio::awaitable<void> {
      auto a = co_await Session();
      CO_ASSERT_TRUE(a);
      auto p = TCPProxy("p");
      auto resp = co_await Register(*a, p);
      CO_ASSERT_TRUE(resp.Error.empty());
      if (onDemand) server_->DropSessions();
      auto m = co_await msg::ReadMsg(*a->ctrl);  // ends when the server drops the session
      EXPECT_FALSE(m.has_value());
      bool closed = co_await Eventually([&] { return a->mux->IsClosed(); });
      EXPECT_TRUE(closed);
      // Dropping a session also removes its proxies.
      EXPECT_TRUE(server_->Proxies().empty());
    });
    auto seen = server_->Seen();
    ASSERT_EQ(seen.ClosedSessions.size(), 1u);
    // The closed session is recorded by its run ID.
    EXPECT_EQ(seen.ClosedSessions[0], seen.Logins[0].RunID);
    server_.reset();
  }
}

TEST_F(TunnelServerTest, StartWorkConnErrorTurnsTheVisitorAway) {
  TunnelServerOptions o;
  o.Switches.StartWorkConnError = "visitor not wanted";
  StartServer(o);
  Run([&]() -> asio::awaitable<void> {
    auto a = co_await Session();
    CO_ASSERT_TRUE(a);
    auto p = TCPProxy("p");
    auto resp = co_await Register(*a, p);
    a->serve = Echo;
    asio::co_spawn(io_, RunAgent(a), asio::detached);
    auto ex = co_await asio::this_coro::executor;
    auto [ec, v] = co_await t::DialTCP(ex, PortOf(resp.RemoteAddr));
    CO_ASSERT_TRUE(!ec);
    std::string hello = "hello";
    co_await v->Write(asio::buffer(hello));
    // The visitor is closed without receiving any data, even though it sent "hello".
    std::string back = co_await t::ReadAll(*v);
    EXPECT_EQ(back, "");
    // starts is filled by the detached HandleWork, so the test polls for it.
    bool started = co_await Eventually([&] { return a->starts.size() == 1; });
    CO_ASSERT_TRUE(started);
    EXPECT_EQ(a->starts[0].Error, "visitor not wanted");
    a->mux->Close();
  });
}

TEST_F(TunnelServerTest, WorkConnectionOnAnotherConnectionIsRefused) {
  TunnelServerOptions o;
  // A short WorkConnTimeout keeps the refused attempt below from holding up the test.
  o.WorkConnTimeout = 500ms;
  StartServer(o);
  Run([&]() -> asio::awaitable<void> {
    auto a = co_await Session();
    CO_ASSERT_TRUE(a);
    auto p = TCPProxy("p");
    auto resp = co_await Register(*a, p);
    // Someone else's connection claims the session's run ID.
    auto other = co_await Dial();
    CO_ASSERT_TRUE(other);
    auto [ec, s] = other->OpenStream();
    CO_ASSERT_TRUE(!ec);
    msg::NewWorkConn nwc;
    nwc.RunID = a->runID;
    msg::Message m = nwc;
    auto w = co_await msg::WriteMsg(*s, m);
    CO_ASSERT_TRUE(w.has_value());
    msg::StartWorkConn start;
    auto r = co_await msg::ReadMsgInto(*s, start);
    // The server closes a stream that names another connection's run ID without starting it, and
    // logs the run ID as unknown.
    EXPECT_FALSE(r.has_value());  // closed, never started
    EXPECT_TRUE(Logged("work connection for unknown run ID"));
    other->Close();
    a->mux->Close();
  });
}

TEST_F(TunnelServerTest, TunnelPortRefusesBadUpgradesAndWritesTheCAFile) {
  auto dir = std::filesystem::temp_directory_path() / ("kav-tunnel-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TunnelServerOptions o;
  o.CAFile = (dir / "ca.pem").string();
  StartServer(o);
  // The CA file is written while the server starts, and it holds exactly the CA the server
  // reports.
  auto written = ReadFile(o.CAFile);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, server_->CACertPEM());
  std::filesystem::remove_all(dir);

  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      std::string req, wantPrefix;
    };
    // Missing upgrade headers and a WebSocket version of 8 are both 400, another path is 404, and
    // a line that is not HTTP is 400.
    std::vector<Case> cases{
        {"GET /~!gux HTTP/1.1\r\nHost: kav.localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /~!gux HTTP/1.1\r\nHost: kav.localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET /other HTTP/1.1\r\nHost: kav.localhost\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
      auto [ec, s] = co_await t::DialTLS(ex, server_->TunnelPort(), server_->CACertPEM(), "kav.localhost");
      CO_ASSERT_TRUE(!ec);
      co_await s->Write(asio::buffer(c.req));
      std::string r = co_await t::ReadAll(*s);
      EXPECT_TRUE(r.starts_with(c.wantPrefix)) << c.req << " -> " << r;
    }
    // The certificate is also good for the bare loopback address.
    auto [ec, s] = co_await t::DialTLS(ex, server_->TunnelPort(), server_->CACertPEM(), "127.0.0.1");
    EXPECT_FALSE(ec) << ec.message();
    // The status page shows what was seen.
    auto [hec, h] = co_await t::DialTCP(ex, server_->HTTPPort());
    CO_ASSERT_TRUE(!hec);
    // The status path is served on the HTTP port.
    std::string get = "GET /~!status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    co_await h->Write(asio::buffer(get));
    std::string st = co_await t::ReadAll(*h);
    // No login happened on this server, so its status lists none.
    EXPECT_NE(st.find("\"logins\":[]"), std::string::npos) << st;
  });
}

}  // namespace
}  // namespace kav::sandbox
