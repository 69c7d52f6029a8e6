#pragma once
// The sandbox account service: sign-in and token lookup, as the platform's does.
//
//   POST /user/api/login  form email, password (MD5 hex), third_party=SELF, token_type=TOKEN
//     -> 200, header "tolv_token", {"userId":...,"email":...}
//     -> 401 {"code":401,"msg":...} (unknown user or wrong password), 400 for other logins
//   POST /user/api/query  header TOLV_TOKEN
//     -> 200 {"userId":...} for a token it issued, else 500 {"code":401,"msg":"unauthorized"}
//
// Tokens are 32 random bytes from the system's cryptographic source, hex-encoded, and
// live in memory until the service ends. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sandbox/users.hpp"

namespace kav::sandbox {

class AccountService {
 public:
  explicit AccountService(const std::vector<SandboxUser>& users);
  ~AccountService();

  /// Serves on host:port (0 = ephemeral) on a thread of its own; returns the port.
  Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  /// "http://127.0.0.1:17080"
  std::string URL() const;

  /// The user ID of a token this service issued (for the other sandbox services).
  std::optional<std::string> UserIDForToken(const std::string& token) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::sandbox
