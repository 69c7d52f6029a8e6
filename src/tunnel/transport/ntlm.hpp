#pragma once
// NTLM (NTLMv2) messages for proxy authentication. Pure codec: no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav::tunnel::transport::ntlm {

using Bytes = std::vector<std::uint8_t>;

/// MD4 (RFC 1320); NTLM needs it and OpenSSL 3 keeps it out of its default provider.
std::array<std::uint8_t, 16> MD4(std::string_view data);

/// The NT hash: MD4 of the password in UTF-16LE.
std::array<std::uint8_t, 16> NTHash(std::string_view password);
/// NTOWFv2: HMAC-MD5 keyed with the NT hash over UTF-16LE(upper-case user + domain).
std::array<std::uint8_t, 16> NTOWFv2(std::string_view password, std::string_view user,
                                     std::string_view domain);

/// The NEGOTIATE message (no domain or workstation supplied).
Bytes NegotiateMessage();

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> serverChallenge{};
  Bytes targetInfo;                        // AV pairs, as sent
  std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp, when the server sent one
};

/// Parses a CHALLENGE message; fails on anything malformed.
Result<Challenge> ParseChallenge(const Bytes& msg);

struct Credentials {
  std::string user;  // "DOMAIN\\user" splits into domain and user
  std::string password;
};

/// The responses of NTLMv2 for a challenge, given the client's nonce and time (FILETIME:
/// 100 ns since 1601).
struct Responses {
  Bytes lm;  // LMv2, or 24 zero bytes when the server sent a timestamp
  Bytes nt;  // NTProofStr followed by the client blob
  std::array<std::uint8_t, 16> sessionBaseKey{};
};
Responses ComputeResponses(const Challenge& c, std::string_view user, std::string_view domain,
                           std::string_view password, const std::array<std::uint8_t, 8>& clientChallenge,
                           std::uint64_t time);

/// The AUTHENTICATE message answering a challenge, with a fresh client nonce and the current
/// time (or the server's timestamp).
Bytes AuthenticateMessage(const Challenge& c, const Credentials& cred);
/// The same with the nonce and time given (for known-answer tests).
Bytes AuthenticateMessage(const Challenge& c, const Credentials& cred,
                          const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t time);

/// UTF-8 to UTF-16LE bytes (invalid sequences as U+FFFD).
Bytes UTF16LE(std::string_view s);

}  // namespace kav::tunnel::transport::ntlm
