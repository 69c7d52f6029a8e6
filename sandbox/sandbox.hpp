#pragma once
// kav-sandbox: every emulated platform service in one process.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sandbox/account_service.hpp"
#include "sandbox/tunnel_server.hpp"
#include "sandbox/workload_service.hpp"

namespace kav::sandbox {

struct SandboxOptions {
  std::string Host = "127.0.0.1";
  int AccountPort = 17080;         // 0 = an ephemeral port
  int WorkloadPort = 17081;        // 0 = an ephemeral port
  std::string InstanceTypesFile;   // --instance-types FILE; the built-in seed types otherwise
  std::string UsersFile;           // --users FILE
  std::vector<std::string> Users;  // --user EMAIL:PASSWORD, repeatable
  // The tunnel server (ports: 0 = an ephemeral port; -1 = no such listener).
  int TunnelPort = 17443;
  int TunnelHTTPPort = 17880;
  int TunnelHTTPSPort = 17444;
  std::string TunnelHost;    // empty: the build's tunnel host
  std::string TunnelToken;   // empty by default, like the clients'
  std::string TunnelCAFile;  // empty: kav-sandbox-ca.pem in the temporary folder
  TunnelSwitches Tunnel;     // test switches
  /// Where the services' event lines go (the tunnel server's logins, proxies, ...).
  std::function<void(const std::string&)> Log;
  bool Help = false;
};

/// Parses the command line (without the program name).
Result<SandboxOptions> ParseArgs(const std::vector<std::string>& args);

/// The text of kav-sandbox --help.
std::string Usage();

class Sandbox {
 public:
  /// Loads the users and starts every service; a failure stops what had started.
  static Result<std::unique_ptr<Sandbox>> Start(const SandboxOptions& options);
  ~Sandbox();

  /// One line per service, its name and URL: "account  http://127.0.0.1:17080".
  std::vector<std::string> Lines() const;
  /// Warnings about the configuration (for example: no users).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  AccountService& Account() { return *account_; }
  TunnelServer& Tunnel() { return *tunnel_; }
  WorkloadService& Workload() { return *workload_; }
  /// Stops every service; idempotent.
  void Stop();

 private:
  Sandbox() = default;
  std::unique_ptr<AccountService> account_;
  std::unique_ptr<TunnelServer> tunnel_;
  std::unique_ptr<WorkloadService> workload_;
  std::vector<std::string> warnings_;
};

}  // namespace kav::sandbox
