// The TLS stream's own record protection against OpenSSL's record layer as the peer: both
// roles, every TLS 1.3 suite, key updates each way, session tickets, close_notify, altered
// records, and the TLS 1.2 connection that keeps OpenSSL's records.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tunnel/transport/tls.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

// OpenSSL's own record layer on a blocking socket, driven through a BIO pair so that the test
// can alter what it sends once the handshake is done.
class StockPeer {
 public:
  StockPeer(int fd, SSL_CTX* ctx, bool client) : fd_(fd) {
    ssl_ = SSL_new(ctx);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 1 << 17, &net_, 1 << 17);
    SSL_set_bio(ssl_, inner, inner);
    client ? SSL_set_connect_state(ssl_) : SSL_set_accept_state(ssl_);
    SSL_set_msg_callback(ssl_, &StockPeer::message);
    SSL_set_msg_callback_arg(ssl_, this);
  }
  ~StockPeer() {
    SSL_free(ssl_);
    BIO_free(net_);
    ::close(fd_);
  }
  // Alters the bytes of application data the next Write sends (once).
  std::function<void(std::vector<std::uint8_t>&)> tamper;

  bool Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!pumpOut()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !pumpIn()) return false;
    }
  }
  bool Write(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      std::size_t k = 0;
      if (SSL_write_ex(ssl_, p, n, &k) != 1) {
        if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_WRITE || !pumpOut()) return false;
        continue;
      }
      p += k;
      n -= k;
    }
    return pumpOut();
  }
  // Reads exactly n bytes.
  bool Read(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      std::size_t k = 0;
      if (SSL_read_ex(ssl_, p, n, &k) != 1) {
        if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !pumpOut() || !pumpIn()) return false;
        continue;
      }
      p += k;
      n -= k;
    }
    return true;
  }
  bool KeyUpdate(bool requested) {
    return SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
           SSL_do_handshake(ssl_) == 1 && pumpOut();
  }
  bool CloseNotify() { return SSL_shutdown(ssl_) >= 0 && pumpOut(); }
  int Version() const { return SSL_version(ssl_); }
  int KeyUpdatesReceived() const { return keyUpdates_; }

 private:
  bool pumpOut() {
    std::vector<std::uint8_t> out;
    char* p = nullptr;
    for (int n; (n = BIO_nread(net_, &p, 1 << 17)) > 0;) out.insert(out.end(), p, p + n);
    if (out.empty()) return true;
    if (tamper && SSL_is_init_finished(ssl_)) {
      tamper(out);
      tamper = nullptr;
    }
    for (std::size_t done = 0; done < out.size();) {
      ssize_t k = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (k <= 0) return false;
      done += static_cast<std::size_t>(k);
    }
    return true;
  }
  bool pumpIn() {
    char* p = nullptr;
    int room = BIO_nwrite0(net_, &p);
    if (room <= 0) return false;
    ssize_t k = ::recv(fd_, p, static_cast<std::size_t>(room), 0);
    if (k <= 0) return false;
    BIO_nwrite(net_, &p, static_cast<int>(k));
    return true;
  }

  static void message(int writing, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (!writing && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const std::uint8_t*>(buf) == 24) {
      ++static_cast<StockPeer*>(arg)->keyUpdates_;
    }
  }

  int fd_;
  int keyUpdates_ = 0;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;
};

class TLSRecordsTest : public ::testing::Test {
 protected:
  TLSRecordsTest() {
    ca_ = pki_.CA("Test CA");
    std::tie(cert_, key_) = pki_.Leaf("Test CA", "tunnel.test", "DNS:tunnel.test");
  }
  // Connects a loopback TCP pair: ours (for the stream) and the peer's descriptor.
  std::pair<tcp::socket, int> Connect() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io_), b(io_);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {std::move(a), b.release()};
  }
  // The peer's context in the other role than ours, with one suite (TLS 1.3) or TLS 1.2 only.
  SSL_CTX* PeerContext(bool peerIsClient, const std::string& suite) {
    SSL_CTX* ctx = SSL_CTX_new(peerIsClient ? TLS_client_method() : TLS_server_method());
    if (!peerIsClient) {
      SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    }
    if (suite == "TLS 1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    else SSL_CTX_set_ciphersuites(ctx, suite.c_str());
    return ctx;
  }
  // Our end: the stream after its handshake, run on io_ while the peer works in a thread.
  StreamPtr Handshake(tcp::socket sock, bool client) {
    StreamPtr s;
    RunCoro(io_, [&]() -> asio::awaitable<void> {
      if (client) {
        auto tls = NewClientTLSConfig("", "", ca_, "tunnel.test");
        EXPECT_TRUE(tls);
        if (!tls) co_return;
        auto r = co_await TLSClientHandshake(std::move(sock), *tls);
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        if (r) s = *r;
      } else {
        auto r = co_await TLSServerHandshake(std::move(sock), ServerTLS(cert_, key_));
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        if (r) s = *r;
      }
    });
    return s;
  }

  asio::io_context io_;
  TempDir dir_;
  TestPKI pki_{dir_};
  std::string ca_, cert_, key_;
};

TEST_F(TLSRecordsTest, BothRolesAndEverySuiteAgainstOpenSSLsRecordLayer) {
  struct Case {
    const char* name;
    bool oursIsClient;
    std::string suite;
    bool ownRecords;
  };
  const Case cases[] = {
      {"client, AES-128-GCM", true, "TLS_AES_128_GCM_SHA256", true},
      {"client, AES-256-GCM", true, "TLS_AES_256_GCM_SHA384", true},
      {"client, ChaCha20-Poly1305", true, "TLS_CHACHA20_POLY1305_SHA256", true},
      {"server, AES-128-GCM", false, "TLS_AES_128_GCM_SHA256", true},
      {"server, AES-256-GCM", false, "TLS_AES_256_GCM_SHA384", true},
      {"client, TLS 1.2", true, "TLS 1.2", false},
      {"server, TLS 1.2", false, "TLS 1.2", false},
  };
  constexpr std::size_t kBytes = 3 << 20;
  const auto fromPeer = RandomBytes(kBytes, 1), fromUs = RandomBytes(kBytes, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sock, fd] = Connect();
    SSL_CTX* ctx = PeerContext(!c.oursIsClient, c.suite);
    std::uint64_t peerGot = 0;
    int peerKeyUpdates = -1;
    bool peerOK = false;
    std::thread peer([&, fd = fd] {
      StockPeer p(fd, ctx, !c.oursIsClient);
      if (!p.Handshake()) return;
      const bool tls13 = p.Version() == TLS1_3_VERSION;
      // Writes of changing sizes; midway the peer updates its keys and asks for ours, then
      // updates them again without asking.
      const std::size_t sizes[] = {1, 700, 16384, 50000, 16385};
      for (std::size_t off = 0, i = 0; off < kBytes; ++i) {
        if (tls13 && i == 40 && !p.KeyUpdate(true)) return;
        if (tls13 && i == 80 && !p.KeyUpdate(false)) return;
        std::size_t n = std::min(sizes[i % std::size(sizes)], kBytes - off);
        if (!p.Write(fromPeer.data() + off, n)) return;
        off += n;
      }
      std::vector<std::uint8_t> in(kBytes);
      if (!p.Read(in.data(), kBytes)) return;
      peerGot = Fnv(kFnvStart, in.data(), kBytes);
      // Asked once for ours, our side updated its keys once before its data.
      peerKeyUpdates = p.KeyUpdatesReceived();
      peerOK = p.CloseNotify();
    });
    StreamPtr s = Handshake(std::move(sock), c.oursIsClient);
    if (s) {
      EXPECT_EQ(OwnsTLSRecords(*s), c.ownRecords);
      RunCoro(io_, [&]() -> asio::awaitable<void> {
        // Reads below a record's size open records in place; larger ones straight into buf.
        auto [hash, got] = co_await ReadCounting(*s, kBytes);
        EXPECT_EQ(got, kBytes);
        EXPECT_EQ(hash, Fnv(kFnvStart, fromPeer.data(), kBytes));
        // Gather writes of a small header and a payload, from a buffer overwritten after each.
        std::vector<std::uint8_t> payload(70000);
        std::uint8_t header[14];
        const std::size_t sizes[] = {3, 16370, 70000, 1, 40000};
        for (std::size_t off = 0, i = 0; off < kBytes; ++i) {
          std::size_t n = std::min(sizes[i % std::size(sizes)], kBytes - off);
          std::size_t h = std::min<std::size_t>(n, 1 + i % 14);
          std::memcpy(header, fromUs.data() + off, h);
          std::memcpy(payload.data(), fromUs.data() + off + h, n - h);
          const asio::const_buffer bufs[] = {asio::buffer(header, h), asio::buffer(payload.data(), n - h)};
          if (auto ec = co_await s->WriteV(bufs)) {
            ADD_FAILURE() << ec.message();
            co_return;
          }
          std::memset(header, 0xee, sizeof header);
          std::memset(payload.data(), 0xee, payload.size());
          off += n;
        }
        // The peer's close_notify ends the stream.
        std::uint8_t b;
        auto [ec, n] = co_await s->ReadSome(asio::buffer(&b, 1));
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        EXPECT_EQ(n, 0u);
      });
      s->Close();
    }
    peer.join();
    SSL_CTX_free(ctx);
    EXPECT_TRUE(peerOK);
    EXPECT_EQ(peerGot, Fnv(kFnvStart, fromUs.data(), kBytes));
    if (c.ownRecords) {
      EXPECT_EQ(peerKeyUpdates, 1);
    }
  }
}

// A record altered on the way fails the read that reaches it, with none of its bytes
// delivered, after every byte of the records before it.
TEST_F(TLSRecordsTest, AnAlteredRecordFailsTheReadAndDeliversNothingOfIt) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> alter;
  };
  const Case cases[] = {
      {"a flipped tag bit", [](std::vector<std::uint8_t>& b) { b.back() ^= 1; }},
      {"a flipped ciphertext bit", [](std::vector<std::uint8_t>& b) { b[10] ^= 0x80; }},
      {"an outer type other than application data", [](std::vector<std::uint8_t>& b) { b[0] = 22; }},
      {"a length over the limit", [](std::vector<std::uint8_t>& b) { b[3] = 0x41, b[4] = 0x01; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sock, fd] = Connect();
    SSL_CTX* ctx = PeerContext(false, "TLS_AES_128_GCM_SHA256");
    std::thread peer([&, fd = fd] {
      StockPeer p(fd, ctx, false);
      if (!p.Handshake()) return;
      const std::string first = "before", second = "altered";
      p.Write(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
      p.tamper = c.alter;
      p.Write(reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
      std::uint8_t b;
      p.Read(&b, 1);  // until our side closes
    });
    StreamPtr s = Handshake(std::move(sock), true);
    if (s) {
      RunCoro(io_, [&]() -> asio::awaitable<void> {
        std::string got;
        ErrorCode err;
        for (int i = 0; i < 10 && !err; ++i) {
          char buf[64];
          auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
          got.append(buf, n);
          err = ec;
        }
        EXPECT_EQ(got, "before");
        EXPECT_TRUE(err);
        EXPECT_NE(err, asio::error::eof) << err.message();
      });
      s->Close();
    }
    peer.join();
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace kav::tunnel::transport
