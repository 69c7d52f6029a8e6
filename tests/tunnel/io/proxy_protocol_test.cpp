/*
 * Checks FormatProxyHeader output for PROXY protocol headers. Version 1 comes out as a text line,
 * and version 2 as binary built from the signature and literal byte groups. It also covers headers
 * that come out as UNKNOWN and inputs that are refused. A successful result is read with value();
 * a refused one tests false or carries an error with a message.
 */
#include "tunnel/io/proxy_protocol.hpp"

#include <gtest/gtest.h>

namespace kav::tunnel::io {
namespace {

using T = ProxyHeader::Transport;
namespace ip = boost::asio::ip;

// Builds a header with both endpoints set; tests then clear or flag fields to reach the other
// cases.
ProxyHeader Make(int version, T t, const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  ProxyHeader h;
  h.Version = version;
  h.Protocol = t;
  h.Source = ProxyEndpoint{ip::make_address(src), sport};
  h.Destination = ProxyEndpoint{ip::make_address(dst), dport};
  return h;
}

// The length is passed because the bytes include a zero, which would end a plain C-string copy
// early.
std::string Sig() { return std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12); }

TEST(ProxyProtocol, Version1PublishedExamples) {
  EXPECT_EQ(FormatProxyHeader(Make(1, T::TCPv4, "255.255.255.255", 65535, "255.255.255.255", 65535)).value(),
            "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n");
  EXPECT_EQ(FormatProxyHeader(Make(1, T::TCPv6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
                                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535))
                .value(),
            "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n");
  EXPECT_EQ(FormatProxyHeader(Make(1, T::TCPv4, "192.168.0.1", 56324, "192.168.0.11", 443)).value(),
            "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n");
  // A default-built header formats as the version 1 UNKNOWN line, so no transport or endpoints are
  // needed for it.
  ProxyHeader unknown;
  EXPECT_EQ(FormatProxyHeader(unknown).value(), "PROXY UNKNOWN\r\n");
  auto noDst = Make(1, T::TCPv4, "1.2.3.4", 1, "1.2.3.4", 2);
  // One missing endpoint is enough to fall back to UNKNOWN.
  noDst.Destination.reset();
  EXPECT_EQ(FormatProxyHeader(noDst).value(), "PROXY UNKNOWN\r\n");
  // IPv4 under TCP6 is written IPv4-mapped; IPv6 under TCP4 is refused.
  EXPECT_EQ(FormatProxyHeader(Make(1, T::TCPv6, "1.2.3.4", 1, "::1", 2)).value(),
            "PROXY TCP6 ::ffff:1.2.3.4 ::1 1 2\r\n");
  EXPECT_FALSE(FormatProxyHeader(Make(1, T::TCPv4, "::1", 1, "1.2.3.4", 2)));
}

TEST(ProxyProtocol, Version2Binary) {
  std::string v4 = Sig() + std::string("\x21\x11\x00\x0C", 4) + std::string("\xC0\xA8\x00\x01", 4) +
                   std::string("\xC0\xA8\x00\x0B", 4) + std::string("\xDC\x04\x01\xBB", 4);
  EXPECT_EQ(FormatProxyHeader(Make(2, T::TCPv4, "192.168.0.1", 56324, "192.168.0.11", 443)).value(), v4);

  std::string v6 = Sig() + std::string("\x21\x21\x00\x24", 4) + std::string(15, '\0') + "\x01" +
                   "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x02" +
                   std::string("\x00\x50\x1F\x90", 4);
  EXPECT_EQ(FormatProxyHeader(Make(2, T::TCPv6, "::1", 80, "2001:db8::2", 8080)).value(), v6);

  // Version 2 with no transport or endpoints yields only the signature and its four-byte head.
  ProxyHeader unknownFamily;
  unknownFamily.Version = 2;
  EXPECT_EQ(FormatProxyHeader(unknownFamily).value(), Sig() + std::string("\x21\x00\x00\x00", 4));
  auto local = Make(2, T::TCPv4, "1.2.3.4", 1, "5.6.7.8", 2);
  // With Local set, the endpoints are dropped. The output differs from the unknown-family one only
  // in the first byte after the signature.
  local.Local = true;
  EXPECT_EQ(FormatProxyHeader(local).value(), Sig() + std::string("\x20\x00\x00\x00", 4));
  EXPECT_EQ(FormatProxyHeader(Make(3, T::TCPv4, "1.2.3.4", 1, "5.6.7.8", 2)).error().Message(),
            "proxy protocol: unknown version 3");
}

}  // namespace
}  // namespace kav::tunnel::io
