#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port, stopped by PID
// when the object goes away.

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "http/ports.hpp"
#include "support/process.hpp"

namespace kav::testing {

class Tinyproxy {
 public:
  Tinyproxy() : port_(FreePort()) {
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "Allow 127.0.0.1\nViaProxyName \"kav-test-proxy\"\nLogLevel Info\n"
        << "LogFile \"" << (dir_ / "tinyproxy.log") << "\"\n";
    proc_ = std::make_unique<Background>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
    int pid = proc_->pid();
    ready_ = WaitForPort(port_, [pid] { return kill(pid, 0) == 0; });
  }
  bool Ready() const { return ready_; }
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
  int port_;
  std::unique_ptr<Background> proc_;
  bool ready_ = false;
};

}  // namespace kav::testing
