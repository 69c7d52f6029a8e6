#pragma once
// TLS 1.3 record protection (RFC 8446, sections 5.2 to 5.4 and 7.1-7.2) for one direction of
// a connection whose handshake OpenSSL ran. With it the TLS stream encrypts from the caller's
// buffers straight into the records it sends, and decrypts received records straight into
// the reader's buffer: one pass over the bytes each way, where OpenSSL's own record layer
// copies each record through its buffers twice more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <openssl/evp.h>

namespace kav::tunnel::transport::tls13 {

// The AEAD suites of TLS 1.3 (their hash is the HKDF hash).
enum class Suite { kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256 };

/// The suite of an OpenSSL cipher id (SSL_CIPHER_get_id), or nullopt for any other.
std::optional<Suite> SuiteOf(std::uint32_t opensslCipherId);

inline constexpr std::size_t kHeader = 5;     // type, legacy version, length
inline constexpr std::size_t kTag = 16;       // every suite's tag
inline constexpr std::size_t kMaxPlain = 16384;
inline constexpr std::size_t kMaxBody = kMaxPlain + 256;  // the longest protected record body

inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

/// HKDF-Expand-Label(secret, label, "", length) for length up to the hash's size.
bool ExpandLabel(Suite suite, std::span<const std::uint8_t> secret, const char* label,
                 std::span<std::uint8_t> out);

/// One direction's traffic keys: the key and IV derived from a traffic secret, and the
/// record sequence number. Not copyable; keys are wiped when it goes.
class Direction {
 public:
  Direction() = default;
  ~Direction();
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  /// Keys from the traffic secret (its length is the suite's hash size); sequence 0.
  bool Init(Suite suite, std::span<const std::uint8_t> secret);
  /// The next generation of keys (a KeyUpdate): secret = Expand(secret, "traffic upd").
  bool Update();
  bool Ready() const { return ctx_ != nullptr; }

  /// Seals one record of the given content type from the pieces (at most kMaxPlain bytes in
  /// all) into out, which must hold kHeader + size + 1 + kTag bytes; returns the bytes
  /// written, or 0 when the cipher fails or the sequence numbers are spent.
  std::size_t Seal(std::uint8_t type, std::span<const std::span<const std::uint8_t>> pieces,
                   std::uint8_t* out);

  /// Opens one record: header (kHeader bytes) and body (ciphertext and tag, body.size() >
  /// kTag). The plaintext (body.size() - kTag bytes: content, its type and any padding) goes
  /// to out, which may be the body itself. Returns false when the record does not
  /// authenticate.
  bool Open(const std::uint8_t* header, std::span<std::uint8_t> body, std::uint8_t* out);

 private:
  bool derive();
  void nonce(std::uint8_t out[12]) const;

  Suite suite_ = Suite::kAes128GcmSha256;
  std::array<std::uint8_t, 48> secret_{};
  std::size_t secretLen_ = 0;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace kav::tunnel::transport::tls13
