#pragma once
// The sandbox's user directory: a small JSON file and/or --user flags.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav::sandbox {

struct SandboxUser {
  std::string Email;
  std::string Password;  // in clear: these are throw-away accounts of a local emulator
  std::string ID;        // "userId"; derived from the e-mail address when not given
};

/// Reads a users file: a JSON array of objects with "email", "password" and, optionally,
/// "userId", e.g. [{"email":"ann@example.org","password":"s3cret","userId":"u-ann"}].
Result<std::vector<SandboxUser>> LoadUsers(const std::string& path);

/// Parses "EMAIL:PASSWORD" (the password is everything after the first colon).
Result<SandboxUser> ParseUser(std::string_view text);

/// A stable user ID for an e-mail address: "u-" and 12 hex digits of its SHA-256.
std::string DeriveUserID(std::string_view email);

/// Lower-case hex MD5 of text: what a client sends for a password.
std::string MD5Hex(std::string_view text);

}  // namespace kav::sandbox
