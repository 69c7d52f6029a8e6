/*
 * Derives TLS 1.3 traffic keys and IVs from a traffic secret with HKDF-Expand-Label built on one
 * HMAC call, and seals and opens protected records with an OpenSSL AEAD context. A Direction is
 * set up by Init, which copies the secret and calls derive; Update replaces the secret with its
 * next generation and derives again. Seal and Open each build the record nonce from the IV and
 * sequence number, authenticate the 5-byte header as additional data, and advance the sequence
 * only on success.
 */
#include "tunnel/transport/tls_records.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/tls1.h>

namespace kav::tunnel::transport::tls13 {
namespace {

// Only AES-256-GCM hashes with SHA-384, so secrets are 48 bytes there and 32 bytes for the other
// two suites.
const EVP_MD* hashOf(Suite s) { return s == Suite::kAes256GcmSha384 ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* cipherOf(Suite s) {
  switch (s) {
    case Suite::kAes128GcmSha256: return EVP_aes_128_gcm();
    case Suite::kAes256GcmSha384: return EVP_aes_256_gcm();
    case Suite::kChaCha20Poly1305Sha256: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Only AES-128-GCM takes a 16-byte key; AES-256-GCM and ChaCha20-Poly1305 both take 32.
std::size_t keyLength(Suite s) { return s == Suite::kAes128GcmSha256 ? 16 : 32; }

}  // namespace

std::optional<Suite> SuiteOf(std::uint32_t id) {
  switch (id) {
    case TLS1_3_CK_AES_128_GCM_SHA256: return Suite::kAes128GcmSha256;
    case TLS1_3_CK_AES_256_GCM_SHA384: return Suite::kAes256GcmSha384;
    case TLS1_3_CK_CHACHA20_POLY1305_SHA256: return Suite::kChaCha20Poly1305Sha256;
    default: return std::nullopt;
  }
}

bool ExpandLabel(Suite suite, std::span<const std::uint8_t> secret, const char* label,
                 std::span<std::uint8_t> out) {
  const EVP_MD* md = hashOf(suite);
  const std::size_t labelLen = std::strlen(label);
  // One HMAC block yields at most the hash size, so a longer output is refused; a label of at most
  // 249 bytes keeps "tls13 " plus label within its one-byte length (6 + 249 = 255). Example: "key"
  // for 16 bytes gives info 00 10 09 "tls13 key" 00 01, 14 bytes.
  if (out.size() > static_cast<std::size_t>(EVP_MD_get_size(md)) || labelLen > 249) return false;
  // HkdfLabel (length, "tls13 " + label, empty context), then the counter byte of the one
  // HKDF-Expand block that is enough for an output no longer than the hash.
  std::uint8_t info[2 + 1 + 255 + 1 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + labelLen);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label, labelLen);
  n += labelLen;
  info[n++] = 0;  // context length
  info[n++] = 1;  // block counter
  std::uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int blockLen = 0;
  // The first HKDF-Expand block is HMAC(secret, info || 0x01); its leading out.size() bytes are
  // the result.
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), info, n, block, &blockLen)) return false;
  std::memcpy(out.data(), block, out.size());
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

Direction::~Direction() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

bool Direction::Init(Suite suite, std::span<const std::uint8_t> secret) {
  // The secret must be exactly the hash size, which also keeps it within the 48 bytes of secret_.
  if (secret.size() != static_cast<std::size_t>(EVP_MD_get_size(hashOf(suite)))) return false;
  suite_ = suite;
  std::memcpy(secret_.data(), secret.data(), secret.size());
  secretLen_ = secret.size();
  return derive();
}

bool Direction::Update() {
  if (!ctx_) return false;
  std::array<std::uint8_t, 48> next{};
  // The next secret keeps the current one's length, as the suite and its hash do not change.
  bool ok = ExpandLabel(suite_, std::span(secret_.data(), secretLen_), "traffic upd",
                        std::span(next.data(), secretLen_));
  std::memcpy(secret_.data(), next.data(), secretLen_);
  OPENSSL_cleanse(next.data(), next.size());
  return ok && derive();
}

bool Direction::derive() {
  std::array<std::uint8_t, 32> key{};
  const auto secret = std::span<const std::uint8_t>(secret_.data(), secretLen_);
  const std::size_t keyLen = keyLength(suite_);
  bool ok = ExpandLabel(suite_, secret, "key", std::span(key.data(), keyLen)) &&
            ExpandLabel(suite_, secret, "iv", iv_);
  // The context is made once and reused by later generations; a null IV sets only the cipher and
  // key, the nonce comes per record.
  if (ok && !ctx_) ctx_ = EVP_CIPHER_CTX_new();
  ok = ok && ctx_ && EVP_CipherInit_ex(ctx_, cipherOf(suite_), nullptr, key.data(), nullptr, 1) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  // Each key generation starts at sequence 0; on failure the context is freed, so Ready turns
  // false and Seal and Open refuse.
  seq_ = 0;
  if (!ok && ctx_) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  return ok;
}

void Direction::nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The sequence number, big-endian, is XORed into the IV's last 8 bytes; sequence 1 flips the
  // lowest bit of byte 11.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

std::size_t Direction::Seal(std::uint8_t type, std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint8_t* out) {
  // UINT64_MAX is never used, so the sequence cannot wrap and repeat a nonce.
  if (!ctx_ || seq_ == UINT64_MAX) return 0;
  std::size_t size = 0;
  for (auto p : pieces) size += p.size();
  if (size > kMaxPlain) return 0;
  // Plaintext plus the inner content type byte plus the tag: 100 bytes give a body of 117 and a
  // record of 122.
  const std::size_t body = size + 1 + kTag;
  out[0] = kApplicationData;  // the outer type of every protected record
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body);
  std::uint8_t n[12];
  nonce(n);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) != 1) return 0;
  // The header, carrying the body length, is the additional data, so it goes in before any
  // plaintext.
  if (EVP_EncryptUpdate(ctx_, nullptr, &len, out, kHeader) != 1) return 0;
  std::uint8_t* p = out + kHeader;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (EVP_EncryptUpdate(ctx_, p, &len, piece.data(), static_cast<int>(piece.size())) != 1) return 0;
    p += len;
  }
  // The inner content type follows the content; no padding is added.
  if (EVP_EncryptUpdate(ctx_, p, &len, &type, 1) != 1) return 0;
  p += len;
  if (EVP_EncryptFinal_ex(ctx_, p, &len) != 1) return 0;
  p += len;
  // These AEADs output exactly as many bytes as they take, so any other count counts as failure.
  if (p != out + kHeader + size + 1) return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, p) != 1) return 0;
  ++seq_;
  return kHeader + body;
}

bool Direction::Open(const std::uint8_t* header, std::span<std::uint8_t> body, std::uint8_t* out) {
  if (!ctx_ || body.size() <= kTag || seq_ == UINT64_MAX) return false;
  const std::size_t size = body.size() - kTag;
  std::uint8_t n[12];
  nonce(n);
  int len = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &len, header, kHeader) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, out, &len, body.data(), static_cast<int>(size)) != 1) return false;
  // The tag is set before DecryptFinal checks it; on false, out may already hold unauthenticated
  // bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, body.data() + size) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx_, out + len, &tail) != 1) return false;
  if (static_cast<std::size_t>(len + tail) != size) return false;
  // Only a record that authenticates moves the sequence on.
  ++seq_;
  return true;
}

}  // namespace kav::tunnel::transport::tls13
