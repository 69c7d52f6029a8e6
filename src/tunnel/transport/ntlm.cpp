/*
 * Builds the client side of an NTLM exchange: a fixed Negotiate message, parsing of the server's
 * Challenge (flags, server challenge, target info and its timestamp), and an Authenticate message
 * with NTLMv2 responses. The key comes from UTF16LE, then MD4 (NTHash), then HMAC-MD5 over the
 * user and domain (NTOWFv2). ComputeResponses turns that key, the challenge and a client nonce
 * into the NT and LM responses. Every wire integer is little-endian, written by put16/32/64 and
 * read by get16/32.
 */
#include "tunnel/transport/ntlm.hpp"

#include <chrono>
#include <cstring>

#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kav::tunnel::transport::ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateOEM = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr std::uint32_t kNegotiate128 = 0x20000000;
constexpr std::uint32_t kNegotiate56 = 0x80000000;

constexpr std::uint32_t kNegotiateFlags = kNegotiateUnicode | kNegotiateOEM | kRequestTarget |
                                          kNegotiateNTLM | kNegotiateAlwaysSign |
                                          kNegotiateExtendedSessionSecurity | kNegotiate128 |
                                          kNegotiate56;

constexpr std::uint16_t kAvEOL = 0;
constexpr std::uint16_t kAvTimestamp = 7;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Little-endian reads; callers keep at plus the width inside b.
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

std::array<std::uint8_t, 16> hmacMD5(const std::uint8_t* key, std::size_t keyLen, const Bytes& data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key, static_cast<int>(keyLen), data.data(), data.size(), out.data(), &len);
  return out;
}

// Only valid for s in 1..31; MD4 uses shifts from 3 to 19.
std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Upper-cases ASCII a-z only; every other byte, including UTF-8 multibyte sequences, is left as
// is.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 16> MD4(std::string_view data) {
  std::uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  Bytes msg(data.begin(), data.end());
  const std::uint64_t bitLen = std::uint64_t{data.size()} * 8;
  // Padding is 0x80, then zeros until the length is 56 mod 64, then the bit length in 8
  // little-endian bytes. A 3-byte input becomes 3+1+52+8 = 64 bytes (one block), while a 56-byte
  // input needs two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  put64(msg, bitLen);
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = get32(msg, off + 4 * i);
    std::uint32_t a = a0, b = b0, c = c0, d = d0;
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
      // Shifting the registers each step makes successive steps update a, d, c, b in turn.
      a = d; d = c; c = b; b = t;
    }
    static constexpr int r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      // Round 2 takes the words in column order: x[0], x[4], x[8], x[12], then x[1], x[5], and so
      // on.
      int k = (i % 4) * 4 + i / 4;
      std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5a827999u, r2[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    static constexpr int r3[4] = {3, 9, 11, 15};
    static constexpr int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rotl(a + h(b, c, d) + x[k3[i]] + 0x6ed9eba1u, r3[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    a0 += a; b0 += b; c0 += c; d0 += d;
  }
  std::array<std::uint8_t, 16> out{};
  std::uint32_t words[4] = {a0, b0, c0, d0};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  }
  return out;
}

// Decodes UTF-8 by its lead byte into UTF-16LE code units. A lead byte that is not recognised, or
// whose sequence runs past the end, becomes U+FFFD and consumes one byte. Continuation bytes add
// only their low six bits.
Bytes UTF16LE(std::string_view s) {
  Bytes out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f);
      len = 2;
    } else if ((c >> 4) == 0xe && i + 2 < s.size()) {
      cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
      len = 3;
    } else if ((c >> 3) == 0x1e && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
      len = 4;
    }
    i += len;
    // Above 0xFFFF a surrogate pair is written: U+1F600 leaves 0xF600 after the subtraction,
    // giving 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      put16(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::array<std::uint8_t, 16> NTHash(std::string_view password) {
  auto u = UTF16LE(password);
  return MD4(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
}

std::array<std::uint8_t, 16> NTOWFv2(std::string_view password, std::string_view user,
                                     std::string_view domain) {
  auto nt = NTHash(password);
  // The key is HMAC-MD5, keyed by the NT hash, over the UTF-16LE form of the upper-cased user
  // followed by the domain as given.
  return hmacMD5(nt.data(), nt.size(), UTF16LE(upper(user) + std::string(domain)));
}

Bytes NegotiateMessage() {
  Bytes m(kSignature, kSignature + 8);
  // Message type 1. With two empty 8-byte security buffers the message is 32 bytes long, which is
  // the offset they point at.
  put32(m, 1);
  put32(m, kNegotiateFlags);
  // Domain and workstation: empty security buffers at the end of the fixed part.
  for (int i = 0; i < 2; ++i) {
    put16(m, 0);
    put16(m, 0);
    put32(m, 32);
  }
  return m;
}

Result<Challenge> ParseChallenge(const Bytes& msg) {
  // The fixed part is needed through byte 32: signature, type 2 at 8, flags at 20 and the server
  // challenge at 24.
  if (msg.size() < 32 || !std::equal(kSignature, kSignature + 8, msg.begin()) || get32(msg, 8) != 2) {
    return Errorf("ntlm: not a challenge message");
  }
  Challenge c;
  c.flags = get32(msg, 20);
  std::copy(msg.begin() + 24, msg.begin() + 32, c.serverChallenge.begin());
  if (msg.size() >= 48 && (c.flags & kNegotiateTargetInfo)) {
    // The target-info buffer has its 16-bit length at 40 and its 32-bit offset at 44. The bounds
    // test subtracts rather than adds, so a huge offset cannot wrap.
    std::size_t len = get16(msg, 40), off = get32(msg, 44);
    if (off > msg.size() || len > msg.size() - off) return Errorf("ntlm: target info out of bounds");
    c.targetInfo.assign(msg.begin() + off, msg.begin() + off + len);
    // Walks the pairs (16-bit id, 16-bit length, value) until the end-of-list id. Only an 8-byte
    // timestamp pair is kept, read as a little-endian 64-bit value.
    for (std::size_t p = 0; p + 4 <= c.targetInfo.size();) {
      auto id = get16(c.targetInfo, p);
      std::size_t n = get16(c.targetInfo, p + 2);
      if (id == kAvEOL) break;
      if (p + 4 + n > c.targetInfo.size()) return Errorf("ntlm: malformed target info");
      if (id == kAvTimestamp && n == 8) {
        std::uint64_t t = 0;
        for (int i = 7; i >= 0; --i) t = (t << 8) | c.targetInfo[p + 4 + i];
        c.timestamp = t;
      }
      p += 4 + n;
    }
  }
  return c;
}

Responses ComputeResponses(const Challenge& c, std::string_view user, std::string_view domain,
                           std::string_view password, const std::array<std::uint8_t, 8>& clientChallenge,
                           std::uint64_t time) {
  auto key = NTOWFv2(password, user, domain);
  // The blob is type bytes 1,1, six zero bytes, the 8-byte time, the client challenge, four zero
  // bytes, the target info and four zero bytes; with T bytes of target info it is 32+T bytes.
  Bytes temp{1, 1, 0, 0, 0, 0, 0, 0};
  put64(temp, time);
  temp.insert(temp.end(), clientChallenge.begin(), clientChallenge.end());
  put32(temp, 0);
  temp.insert(temp.end(), c.targetInfo.begin(), c.targetInfo.end());
  put32(temp, 0);

  Bytes proofInput(c.serverChallenge.begin(), c.serverChallenge.end());
  proofInput.insert(proofInput.end(), temp.begin(), temp.end());
  // The proof is HMAC-MD5 over the server challenge followed by the blob; the NT response below is
  // the proof plus the blob, 48+T bytes.
  auto proof = hmacMD5(key.data(), key.size(), proofInput);

  Responses r;
  r.nt.resize(proof.size() + temp.size());
  std::memcpy(r.nt.data(), proof.data(), proof.size());
  std::memcpy(r.nt.data() + proof.size(), temp.data(), temp.size());
  r.sessionBaseKey = hmacMD5(key.data(), key.size(), Bytes(proof.begin(), proof.end()));
  // When the server sent a timestamp, the LM response is 24 zero bytes. Otherwise it is HMAC-MD5
  // over both challenges followed by the client challenge, also 24 bytes.
  if (c.timestamp) {
    r.lm.assign(24, 0);
  } else {
    Bytes lmInput(c.serverChallenge.begin(), c.serverChallenge.end());
    lmInput.insert(lmInput.end(), clientChallenge.begin(), clientChallenge.end());
    auto lm = hmacMD5(key.data(), key.size(), lmInput);
    r.lm.resize(lm.size() + clientChallenge.size());
    std::memcpy(r.lm.data(), lm.data(), lm.size());
    std::memcpy(r.lm.data() + lm.size(), clientChallenge.data(), clientChallenge.size());
  }
  return r;
}

Bytes AuthenticateMessage(const Challenge& c, const Credentials& cred,
                          const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t time) {
  std::string user = cred.user, domain;
  // A user written "DOMAIN\name" is split at the first backslash; otherwise the domain stays
  // empty.
  if (auto slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  auto r = ComputeResponses(c, user, domain, cred.password, clientChallenge, time);
  // The server's Unicode flag picks UTF-16LE for the domain and user; without it their raw bytes
  // are sent.
  const bool unicode = c.flags & kNegotiateUnicode;
  auto text = [&](const std::string& s) { return unicode ? UTF16LE(s) : Bytes(s.begin(), s.end()); };
  // Payload order: LM, NT, domain, user, workstation (empty), session key (empty).
  const Bytes fields[6] = {r.lm, r.nt, text(domain), text(user), Bytes{}, Bytes{}};
  // The fixed part is signature 8, type 4, six 8-byte buffers 48, flags 4 and version 8, so the
  // payload starts at 72. For example, with Unicode, no target info, user "bob" and no domain, LM
  // sits at 72, NT (48 bytes) at 96, domain and user at 144, and the two empty fields at 150.
  const std::uint32_t fixed = 64 + 8;  // with the version field
  Bytes m(kSignature, kSignature + 8);
  put32(m, 3);
  std::uint32_t offset = fixed;
  for (const auto& f : fields) {
    put16(m, static_cast<std::uint16_t>(f.size()));
    put16(m, static_cast<std::uint16_t>(f.size()));
    put32(m, offset);
    offset += static_cast<std::uint32_t>(f.size());
  }
  // Of the server's flags, only those among these nine are echoed, and OEM is dropped when Unicode
  // is set.
  std::uint32_t flags = c.flags & (kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM |
                                   kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                   kNegotiateTargetInfo | kNegotiate128 | kNegotiate56);
  if (unicode) flags &= ~kNegotiateOEM;
  put32(m, flags);
  // Version: 6.1 build 7600, NTLM revision 15 (informational only).
  Bytes version{6, 1, 0xb0, 0x1d, 0, 0, 0, 15};
  m.insert(m.end(), version.begin(), version.end());
  for (const auto& f : fields) m.insert(m.end(), f.begin(), f.end());
  return m;
}

Bytes AuthenticateMessage(const Challenge& c, const Credentials& cred) {
  std::array<std::uint8_t, 8> nonce{};
  // The client challenge is eight random bytes from OpenSSL.
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  std::uint64_t time = 0;
  // A timestamp from the server is reused as the blob's time; otherwise the current clock is
  // converted.
  if (c.timestamp) {
    time = *c.timestamp;
  } else {
    // FILETIME: 100 ns intervals since 1601-01-01.
    auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Nanoseconds divided by 100 give 100 ns units since 1970, and the constant moves their origin
    // back to 1601.
    time = static_cast<std::uint64_t>(since1970.count() / 100) + 116444736000000000ull;
  }
  return AuthenticateMessage(c, cred, nonce, time);
}

}  // namespace kav::tunnel::transport::ntlm
