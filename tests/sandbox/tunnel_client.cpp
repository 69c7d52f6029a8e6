/*
 * Client-side helpers for the tunnel tests: they dial over plain TCP, over TLS, or over TLS plus
 * WebSocket, and return Stream objects or a yamux client session. DialTunnel connects, runs TLS,
 * upgrades to WebSocket and wraps that stream in a session. DoLogin then opens a stream on the
 * session, writes a Login and reads a LoginResp; MakeLogin and TestAuthKey build that Login with
 * an MD5 key over token and timestamp. RunTest drives one test coroutine on an io_context under a
 * time limit, and ReadN, ReadAll and Sleep are small awaitable helpers.
 */
#include "tunnel_client.hpp"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/io/wrap.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace kav::testing {
namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace msg = tunnel::msg;
// Completion token that returns the error code in a tuple instead of throwing, so every await in
// this file checks ec itself.
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);

// TLS over a TCP socket. It holds the context's shared_ptr so the context lives as long as the
// ssl::stream built from it.
class TlsClientStream final : public Stream {
 public:
  TlsClientStream(tcp::socket s, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  ~TlsClientStream() override { Close(); }
  asio::any_io_executor Executor() override { return stream_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await stream_.async_read_some(buf, kWait);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, kWait);
    co_return ec;
  }
  // Closes only the TCP socket, with no TLS shutdown. Errors are discarded, so the second call
  // from the destructor does no harm.
  void Close() override {
    ErrorCode ec;
    stream_.next_layer().close(ec);
  }
  ssl::stream<tcp::socket>& Impl() { return stream_; }

 private:
  // Declared before stream_ so it is constructed first; stream_ is built from *ctx_ in the
  // initializer list. The same order is needed in BeastWsStream.
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> stream_;
};

// Beast's WebSocket client; every write is one text frame, as the tunnel client sends them.
class BeastWsStream final : public Stream {
 public:
  BeastWsStream(tcp::socket s, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), ws_(std::move(s), *ctx_) {
    // Auto-fragmentation is turned off so each Write goes out as one frame, and text mode makes
    // those frames text frames.
    ws_.auto_fragment(false);
    ws_.text(true);
  }
  ~BeastWsStream() override { Close(); }
  asio::any_io_executor Executor() override { return ws_.get_executor(); }
  // Repeats reads that finish with zero bytes and no error, so callers only ever see data or an
  // error.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, kWait);
      if (ec || n > 0) co_return std::tuple{ec, n};
    }
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await ws_.async_write(buf, kWait);
    co_return ec;
  }
  void Close() override {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  websocket::stream<ssl::stream<tcp::socket>>& Impl() { return ws_; }

 private:
  std::shared_ptr<ssl::context> ctx_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
};

// Trusts only the given CA PEM and requires the server certificate to verify against it.
std::shared_ptr<ssl::context> ClientContext(const std::string& caPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(caPEM));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<std::tuple<ErrorCode, tcp::socket>> Connect(asio::any_io_executor ex, int port) {
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), kWait);
  co_return std::tuple{ec, std::move(s)};
}

// Sets SNI to serverName and checks that the certificate matches that host name, then runs the
// client handshake.
template <class S>
asio::awaitable<ErrorCode> Handshake(S& s, const std::string& serverName) {
  SSL_set_tlsext_host_name(s.native_handle(), serverName.c_str());
  s.set_verify_callback(ssl::host_name_verification(serverName));
  auto [ec] = co_await s.async_handshake(ssl::stream_base::client, kWait);
  co_return ec;
}

}  // namespace

asio::awaitable<std::tuple<ErrorCode, StreamPtr>> DialTLS(asio::any_io_executor ex, int port,
                                                          std::string caPEM,
                                                          std::string serverName) {
  auto [ec, sock] = co_await Connect(ex, port);
  if (ec) co_return std::tuple{ec, StreamPtr{}};
  auto s = std::make_shared<TlsClientStream>(std::move(sock), ClientContext(caPEM));
  if (auto hec = co_await Handshake(s->Impl(), serverName)) co_return std::tuple{hec, StreamPtr{}};
  co_return std::tuple{ErrorCode{}, StreamPtr(s)};
}

asio::awaitable<std::tuple<ErrorCode, StreamPtr>> DialTCP(asio::any_io_executor ex, int port) {
  auto [ec, sock] = co_await Connect(ex, port);
  if (ec) co_return std::tuple{ec, StreamPtr{}};
  co_return std::tuple{ErrorCode{}, StreamPtr(std::make_shared<tunnel::io::TcpStream>(std::move(sock)))};
}

// The steps run in order: TCP connect, TLS on the next layer, then the WebSocket upgrade on path
// with serverName as host. Only after all three succeed does the yamux client session take the
// stream.
asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<yamux::Session>>> DialTunnel(
    asio::any_io_executor ex, int port, std::string caPEM, std::string serverName,
    std::string path) {
  auto [ec, sock] = co_await Connect(ex, port);
  if (ec) co_return std::tuple{ec, std::shared_ptr<yamux::Session>{}};
  auto ws = std::make_shared<BeastWsStream>(std::move(sock), ClientContext(caPEM));
  if (auto hec = co_await Handshake(ws->Impl().next_layer(), serverName)) {
    co_return std::tuple{hec, std::shared_ptr<yamux::Session>{}};
  }
  auto [wec] = co_await ws->Impl().async_handshake(serverName, path, kWait);
  if (wec) co_return std::tuple{wec, std::shared_ptr<yamux::Session>{}};
  co_return std::tuple{ErrorCode{}, yamux::Session::Client(ws)};
}

// Hex string of MD5 over the token followed by the decimal timestamp. For token "t" and timestamp
// 5 it hashes "t5" and yields 32 hex characters.
std::string TestAuthKey(const std::string& token, std::int64_t timestamp) {
  std::string in = token + std::to_string(timestamp);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

msg::Login MakeLogin(const std::string& token, const std::string& user, const std::string& runID) {
  msg::Login l;
  l.Version = "0.51.3";
  l.Os = "linux";
  l.Arch = "amd64";
  l.User = user;
  // The timestamp is the current wall-clock second, and the key is computed from that same value,
  // so both fields stay consistent.
  l.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  l.PrivilegeKey = TestAuthKey(token, l.Timestamp);
  l.RunID = runID;
  l.PoolCount = 1;
  return l;
}

// Runs the login on a new stream of the session and returns that stream with the response, so the
// test can keep using it. A failure to open, write or read is returned as the error.
asio::awaitable<Result<std::tuple<StreamPtr, msg::LoginResp>>> DoLogin(
    std::shared_ptr<yamux::Session> mux, msg::Login login) {
  auto [ec, stream] = mux->OpenStream();
  if (ec) co_return Fail(ToError(ec));
  msg::Message m = login;
  if (auto w = co_await msg::WriteMsg(*stream, m); !w) co_return Fail(w.error());
  msg::LoginResp resp;
  if (auto r = co_await msg::ReadMsgInto(*stream, resp); !r) co_return Fail(r.error());
  co_return std::tuple{StreamPtr(stream), resp};
}

// Wraps the stream with token-keyed encryption. If wrapping fails, the test is marked failed and a
// null pointer is returned.
StreamPtr Encrypted(StreamPtr s, const std::string& token) {
  auto e = tunnel::io::WithEncryption(std::move(s), token);
  EXPECT_TRUE(e.has_value());
  return e ? *e : nullptr;
}

// Reads until n bytes have arrived or the first error. On error the result is cut to what arrived,
// so callers compare its length with n to detect an early close.
asio::awaitable<std::string> ReadN(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.ReadSome(asio::buffer(out.data() + got, n - got));
    if (ec) break;
    got += k;
  }
  out.resize(got);
  co_return out;
}

// Reads until the first error, which includes end of stream, and returns everything read up to
// then.
asio::awaitable<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, k] = co_await s.ReadSome(asio::buffer(buf));
    if (ec) break;
    out.append(buf, k);
  }
  co_return out;
}

// Timer errors are ignored, because kWait returns them instead of throwing.
asio::awaitable<void> Sleep(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(kWait);
}

// Spawns fn on io; the completion handler records any exception and stops io. The restart call is
// needed because an io_context stopped by an earlier RunTest would otherwise make run_for return
// at once. If the limit runs out, the coroutine is left unfinished and the test fails. An
// exception from the coroutine is rethrown here on the test thread.
void RunTest(asio::io_context& io, std::function<asio::awaitable<void>()> fn,
             std::chrono::seconds limit) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, fn(), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(done) << "test coroutine did not finish within " << limit.count() << " s";
}

}  // namespace kav::testing
