/*
 * Serves sign-in and token lookup over HTTP for the sandbox. The constructor fills a map keyed by
 * e-mail with each user's ID and the MD5 hex of their password, then registers two POST routes on
 * an embedded HttpServer that forward to Impl. A successful login stores a fresh random token
 * mapped to the user ID. query and UserIDForToken read that same token map under a mutex. The
 * accounts map is written only in the constructor and afterwards only read, so it takes no lock.
 */
#include "sandbox/account_service.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "sandbox/http_server.hpp"

namespace kav::sandbox {

namespace {

struct Account {
  std::string email;
  std::string id;
  std::string digest;  // MD5 hex of the password: what a client sends
};

std::string ErrorBody(int code, std::string_view msg) {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["msg"] = msg;
  return json::Marshal(v);
}

// CRYPTO_memcmp takes the same time whatever the bytes hold, so only a length mismatch, which
// returns false at once, ends the check early.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Hex-encodes 32 bytes from RAND_bytes into a 64-character lower-case token. If the random source
// reports an error, no token is issued.
Result<std::string> NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Errorf("no random bytes for a token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    // High nibble first, so byte 0xA3 becomes "a3".
    token += kHex[c >> 4];
    token += kHex[c & 0xF];
  }
  return token;
}

}  // namespace

struct AccountService::Impl {
  std::map<std::string, Account> accounts;  // by e-mail address
  mutable std::mutex mu;
  std::map<std::string, std::string> tokens;  // token -> user ID
  HttpServer server;

  void login(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("third_party") != "SELF" ||
        req.get_param_value("token_type") != "TOKEN") {
      ReplyJSON(res, 400, ErrorBody(400, "unsupported login type"));
      return;
    }
    auto it = accounts.find(req.get_param_value("email"));
    // The same answer for an unknown user and a wrong password.
    if (it == accounts.end() ||
        !SameText(ToLower(req.get_param_value("password")), it->second.digest)) {
      ReplyJSON(res, 401, ErrorBody(401, "invalid email or password"));
      return;
    }
    auto token = NewToken();
    if (!token) {
      ReplyJSON(res, 500, ErrorBody(500, token.error().Message()));
      return;
    }
    {
      // Only the tokens map needs the lock, and it is held just for the insert, not while the
      // response is built.
      std::lock_guard lock(mu);
      tokens[*token] = it->second.id;
    }
    json::Value body = json::Value::object();
    body["userId"] = it->second.id;
    body["email"] = it->second.email;
    // The token travels in a response header, not the JSON body; query reads it back from the
    // TOLV_TOKEN header.
    res.set_header("tolv_token", *token);
    ReplyJSON(res, 200, json::Marshal(body));
  }

  void query(const httplib::Request& req, httplib::Response& res) {
    auto id = lookup(req.get_header_value("TOLV_TOKEN"));
    if (!id) {
      ReplyJSON(res, 500, ErrorBody(401, "unauthorized"));
      return;
    }
    json::Value body = json::Value::object();
    body["userId"] = *id;
    ReplyJSON(res, 200, json::Marshal(body));
  }

  std::optional<std::string> lookup(const std::string& token) const {
    // A missing header arrives as an empty string and is refused without taking the lock.
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
};

AccountService::AccountService(const std::vector<SandboxUser>& users)
    : impl_(std::make_unique<Impl>()) {
  for (const auto& u : users) {
    // A later user with the same e-mail replaces an earlier one.
    impl_->accounts[u.Email] = Account{u.Email, u.ID, MD5Hex(u.Password)};
  }
  auto& routes = impl_->server.Routes();
  // The handlers capture this. The destructor stops the server thread before impl_ is destroyed,
  // so no handler outlives Impl.
  routes.Post("/user/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->login(req, res);
  });
  routes.Post("/user/api/query", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->query(req, res);
  });
}

AccountService::~AccountService() { Stop(); }

Result<int> AccountService::Start(const std::string& host, int port) {
  return impl_->server.Start(host, port);
}

void AccountService::Stop() { impl_->server.Stop(); }

std::string AccountService::URL() const { return impl_->server.URL(); }

std::optional<std::string> AccountService::UserIDForToken(const std::string& token) const {
  return impl_->lookup(token);
}

}  // namespace kav::sandbox
