#include "cli/tunnel_address.hpp"

#include <gtest/gtest.h>

namespace kav::cli {
namespace {

TEST(TunnelAddress, DerivedAddressesAndEndpoints) {
  struct Case {
    std::string arg;
    std::string http;      // derived HTTP address
    std::string http_ep;   // "ip port" or the error
    std::string tcp;       // derived TCP address
    std::string tcp_ep;
  } cases[] = {
      {"", "http://localhost:8080", "localhost 8080", "localhost:2222", "localhost 2222"},
      {"3000", "http://localhost:3000", "localhost 3000", "localhost:3000", "localhost 3000"},
      {":3000", "http://localhost:3000", "localhost 3000", "localhost:3000", "localhost 3000"},
      {"x3000", "http://localhost:3000", "localhost 3000", "localhost:3000", "localhost 3000"},
      {"-5", "http://localhost:-5", R"(parse address: parse "http://localhost:-5": invalid port ":-5" after host)",
       "localhost:-5", "localhost -5"},
      {"127.0.0.1:81", "http://127.0.0.1:81", "127.0.0.1 81", "127.0.0.1:81", "127.0.0.1 81"},
      {"[::1]:9000", "http://[::1]:9000", "::1 9000", "[::1]:9000", "::1 9000"},
      {"devbox", "http://devbox", "devbox 80", "devbox", "parse address: address devbox: missing port in address"},
      {"devbox:ssh", "http://devbox:ssh", R"(parse address: parse "http://devbox:ssh": invalid port ":ssh" after host)",
       "devbox:ssh", "devbox 22"},
      // The splitter takes the last colon: host "https", port "//devbox" (not a number).
      {"https://devbox", "https://devbox", "devbox 80", "https://devbox", "https 22"},
      {"a:b:c", "http://a:b:c", R"(parse address: parse "http://a:b:c": invalid port ":c" after host)", "a:b:c",
       "parse address: address a:b:c: too many colons in address"},
      {"devbox:3000/path?q=1", "http://devbox:3000/path?q=1", "devbox 3000", "devbox:3000/path?q=1", "devbox 22"},
  };
  // Successes show as "ip port", failures as the error message.
  auto show = [](const Result<LocalEndpoint>& r) {
    return r ? r->ip + " " + std::to_string(r->port) : r.error().Message();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveHTTPForwardAddress(c.arg), c.http) << c.arg;
    EXPECT_EQ(deriveTCPForwardAddress(c.arg), c.tcp) << c.arg;
    EXPECT_EQ(show(HTTPLocalEndpoint(c.arg)), c.http_ep) << c.arg;
    EXPECT_EQ(show(TCPLocalEndpoint(c.arg)), c.tcp_ep) << c.arg;
  }
}

TEST(TunnelAddress, IntegerTestIsSigned64Bit) {
  EXPECT_EQ(deriveTCPForwardAddress("+8080"), "localhost:8080");
  // The largest signed 64-bit value is still an integer, and the address keeps it in full.
  EXPECT_EQ(deriveTCPForwardAddress("9223372036854775807"), "localhost:9223372036854775807");
  // One past the range: dropping the first character leaves a number that fits.
  EXPECT_EQ(deriveTCPForwardAddress("9223372036854775808"), "localhost:223372036854775808");
  EXPECT_EQ(deriveTCPForwardAddress(" 80"), "localhost:80");
  // Hex is not a decimal integer, so the argument stays unchanged.
  EXPECT_EQ(deriveTCPForwardAddress("0x50"), "0x50");
}

}  // namespace
}  // namespace kav::cli
