/*
 * Builds sandbox user records from a JSON users file or from an "EMAIL:PASSWORD" text, and fills
 * in any missing user ID. Both paths derive IDs through DeriveUserID's SHA-256 of the e-mail
 * address, so one address gets the same ID either way. MD5Hex shares the same OpenSSL digest
 * helper.
 */
#include "sandbox/users.hpp"

#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace kav::sandbox {

namespace {

// Each byte becomes two lower-case hex characters, high nibble first; for example, byte 0xA7 gives
// "a7".
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

std::string DigestHex(std::string_view text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size of md, so Hex encodes exactly that many bytes.
  EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr);
  return Hex(digest, len);
}

}  // namespace

std::string MD5Hex(std::string_view text) { return DigestHex(text, EVP_md5()); }

std::string DeriveUserID(std::string_view email) {
  // Twelve hex characters are the first 6 digest bytes, so every derived ID is 14 characters long.
  return "u-" + DigestHex(email, EVP_sha256()).substr(0, 12);
}

Result<SandboxUser> ParseUser(std::string_view text) {
  std::size_t colon = text.find(':');
  // colon == 0 rejects an empty e-mail. The password may be empty: "a@b:" gives Password "".
  if (colon == std::string_view::npos || colon == 0) {
    return Errorf("user {}: want EMAIL:PASSWORD", Quote(text));
  }
  SandboxUser u;
  u.Email = std::string(text.substr(0, colon));
  u.Password = std::string(text.substr(colon + 1));
  u.ID = DeriveUserID(u.Email);
  return u;
}

Result<std::vector<SandboxUser>> LoadUsers(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return WrapFail("read users", text.error());
  auto v = json::Unmarshal(*text);
  if (!v) return Errorf("read users {}: {}", path, v.error().Message());
  if (!v->is_array()) return Errorf("read users {}: want a JSON array of users", path);
  std::vector<SandboxUser> users;
  for (const auto& item : *v) {
    SandboxUser u;
    json::Reader r(item, "SandboxUser");
    r.Get("email", u.Email).Get("password", u.Password).Get("userId", u.ID);
    if (auto done = r.Done(); !done)
      return Errorf("read users {}: {}", path, done.error().Message());
    if (u.Email.empty()) return Errorf("read users {}: a user without \"email\"", path);
    // A given non-empty "userId" is kept unchanged. Only a missing or empty one is derived.
    if (u.ID.empty()) u.ID = DeriveUserID(u.Email);
    users.push_back(std::move(u));
  }
  return users;
}

}  // namespace kav::sandbox
