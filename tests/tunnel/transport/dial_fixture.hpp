#pragma once
// A fixture for dialling the in-process tunnel server: a throw-away PKI with a CA whose
// server certificate names "tunnel.test", localhost, 127.0.0.1 and ::1, settings pointing at
// the server, and the dial's log.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tunnel/transport/dial.hpp"

namespace kav::tunnel::testsupport {

class DialTest : public ::testing::Test {
 protected:
  DialTest() {
    ca = pki.CA("Test CA");
    std::tie(serverCert, serverKey) =
        pki.Leaf("Test CA", "tunnel.test", "DNS:tunnel.test,DNS:localhost,IP:127.0.0.1,IP:::1");
  }

  /// Settings for a TLS + WebSocket dial of 127.0.0.1:port trusting the test CA.
  config::ClientCommonConf Settings(std::uint16_t port) {
    config::ClientCommonConf c;
    c.Protocol = "wss";
    c.ServerAddr = "127.0.0.1";
    c.ServerPort = port;
    c.TLSServerName = "tunnel.test";
    c.TLSTrustedCaFile = ca;
    c.HTTPProxy.clear();
    return c;
  }

  asio::awaitable<Result<StreamPtr>> Dial(const config::ClientCommonConf& cfg) {
    co_return co_await transport::DialServer(io.get_executor(), cfg,
                                             [this](std::string_view level, std::string_view msg) {
                                               logged.push_back(std::string(level) + ": " + std::string(msg));
                                             });
  }

  /// Writes text and reads the echo back.
  asio::awaitable<std::string> Echo(Stream& s, std::string text) {
    if (auto ec = co_await s.Write(asio::buffer(text))) co_return "write: " + ec.message();
    std::string back(text.size(), '\0');
    if (auto ec = co_await transport::ReadFull(s, asio::buffer(back))) co_return "read: " + ec.message();
    co_return back;
  }

  TempDir dir;
  TestPKI pki{dir};
  std::string ca, serverCert, serverKey;
  asio::io_context io;
  std::vector<std::string> logged;
};

}  // namespace kav::tunnel::testsupport
