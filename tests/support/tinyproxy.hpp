#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy on a loopback port, stopped by PID when the
// object goes away. tinyproxy cannot bind port 0, so it gets a port that was free a moment
// ago; the port counts only once /proc shows that this tinyproxy listens on it, and another
// is tried when a concurrent test took it first.

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace kav::testing {

class Tinyproxy {
 public:
  /// extraConf: more configuration lines (e.g. "BasicAuth user password\n").
  explicit Tinyproxy(const std::string& extraConf = "") {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = FreePort();
      std::ofstream(dir_ / "tinyproxy.conf")
          << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
          << "Allow 127.0.0.1\nViaProxyName \"kav-test-proxy\"\nLogLevel Info\n"
          << "LogFile \"" << (dir_ / "tinyproxy.log") << "\"\n"
          << extraConf;
      proc_ = std::make_unique<Background>(
          std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
      ready_ = WaitListeningPort(proc_->pid(), port_) == port_;
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// What the proxy logged so far (each request it handled is logged).
  std::string Log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Background> proc_;
  bool ready_ = false;
};

}  // namespace kav::testing
