// What the HTTP client refuses: answers over the body cap (gzip bombs included), options
// libcurl does not take, and a libcurl it cannot work with.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "http/curl_loader.hpp"
#include "http/test_server.hpp"

namespace kav::http {
namespace {

using ::testing::HasSubstr;

Options Plain(std::string base) {
  Options o;
  o.BaseURL = std::move(base);
  o.Proxy = ProxyConfig{};
  return o;
}

Request Get(std::string path) {
  Request r;
  r.Path = std::move(path);
  return r;
}

TEST(BodyCap, AnswersUpToTheCapPassAndLargerOnesFail) {
  testing::TestServer srv;
  srv->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  srv.Start();
  Options o = Plain(srv.URL());
  o.MaxBodySize = 1 << 20;
  Client c(o);
  auto at = c.Do(Get("/bytes/1048576"));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->Body.size(), 1u << 20);

  auto over = c.Do(Get("/bytes/1048577"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "Get \"" + srv.URL() + "/bytes/1048577\": response body larger than 1 MiB");
  // The handle is still good for the next request.
  auto again = c.Do(Get("/bytes/10"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Body, std::string(10, 'x'));
}

// One piece of a deflate stream that inflates to 1 MiB of zeros and ends on a byte
// boundary with a fresh dictionary, so that any number of copies in a row is valid.
std::string DeflatedMiB() {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out(64 << 10, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Answers one request with a gzip body that inflates to `mebibytes` MiB of zeros, sent
// until the client hangs up, and never finishes the stream.
class GzipBombServer {
 public:
  explicit GzipBombServer(int mebibytes) : mebibytes_(mebibytes) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GzipBombServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string chunk = DeflatedMiB();
    static constexpr char kGzipHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
        "Connection: close\r\n\r\n";
    out.append(kGzipHeader, sizeof kGzipHeader);
    bool open = send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    for (int i = 0; open && i < mebibytes_; ++i) {
      open =
          send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    }
    close(c);
  }

  int mebibytes_;
  int fd_ = -1;
  int port_ = -1;
  std::thread thread_;
};

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A few MiB on the wire that inflate to 4 GiB: the client stops at the default cap of
// 64 MiB and its buffer never grows past it.
TEST(BodyCap, GzipBombIsRefusedWithoutExhaustingMemory) {
  GzipBombServer bomb(4096);
  Client c(Plain(bomb.URL()));
  auto r = c.Do(Get("/bomb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Get \"" + bomb.URL() + "/bomb\": response body larger than 64 MiB");
  long peak = PeakResidentKiB();
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "peak resident set " << peak << " KiB";
}

TEST(Options, ARefusedOptionFailsEveryRequestNamingIt) {
  Options o = Plain("http://127.0.0.1:1");
  o.ConnectTimeout = std::chrono::seconds(-1);
  Client c(o);
  auto r = c.Do(Get("/x"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("\"http://127.0.0.1:1/x\": libcurl refused CURLOPT_CONNECTTIMEOUT: "));
}

TEST(Libcurl, VersionTLSBackEndAndZlibAreChecked) {
  constexpr int kUsual = CURL_VERSION_SSL | CURL_VERSION_LIBZ | CURL_VERSION_HTTP2;
  struct Case {
    unsigned num;
    std::string version, ssl;
    int features;
    std::string err;  // "" when accepted
  } cases[] = {
      {0x075801, "7.88.1", "OpenSSL/3.0.15", kUsual, ""},
      {0x075500, "7.85.0", "OpenSSL/3.1.0+quic", kUsual & ~CURL_VERSION_HTTP2, ""},
      {0x080b00, "8.11.0", "OpenSSL/3.4.0 (GnuTLS/3.8.8)", kUsual, ""},
      {0x075400, "7.84.0", "OpenSSL/3.0.2", kUsual,
       "libcurl 7.84.0 is too old: 7.85.0 or later is needed"},
      {0x075801, "7.88.1", "GnuTLS/3.7.9", kUsual,
       "libcurl 7.88.1 uses GnuTLS/3.7.9 for TLS: one built with OpenSSL 3 is needed"},
      {0x075801, "7.88.1", "OpenSSL/1.1.1w", kUsual,
       "libcurl 7.88.1 uses OpenSSL/1.1.1w for TLS: one built with OpenSSL 3 is needed"},
      {0x075801, "7.88.1", "LibreSSL/3.8.2", kUsual,
       "libcurl 7.88.1 uses LibreSSL/3.8.2 for TLS: one built with OpenSSL 3 is needed"},
      {0x075801, "7.88.1", "", kUsual & ~CURL_VERSION_SSL,
       "libcurl 7.88.1 has no TLS back end: one built with OpenSSL 3 is needed"},
      {0x075801, "7.88.1", "OpenSSL/3.0.15", kUsual & ~CURL_VERSION_LIBZ,
       "libcurl 7.88.1 was built without zlib: gzip answers could not be read"},
  };
  for (const auto& c : cases) {
    auto r = CheckLibcurl(c.num, c.version, c.ssl, c.features);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.err) << c.version << " " << c.ssl;
  }
  // The libcurl this program runs on passes.
  auto loaded = LoadLibcurl();
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

// Debian's GnuTLS build of libcurl, where installed, is what the check must refuse.
TEST(Libcurl, TheGnuTLSBuildIsRefused) {
  void* lib = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) GTEST_SKIP() << "libcurl-gnutls.so.4 is not installed";
  auto info_fn =
      reinterpret_cast<curl_version_info_data* (*)(CURLversion)>(dlsym(lib, "curl_version_info"));
  ASSERT_NE(info_fn, nullptr);
  const curl_version_info_data* info = info_fn(CURLVERSION_NOW);
  auto r = CheckLibcurl(info->version_num, info->version,
                        info->ssl_version ? info->ssl_version : "", info->features);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("GnuTLS"));
  EXPECT_THAT(r.error().Message(), HasSubstr("one built with OpenSSL 3 is needed"));
  dlclose(lib);
}

}  // namespace
}  // namespace kav::http
