#pragma once
// The stream cipher of the tunnel: AES-128 in full-block CFB mode, keyed by
// PBKDF2-HMAC-SHA1 (64 iterations, 16 bytes) of a shared key and the process-wide
// salt. Each direction is independent: a Writer sends its own random IV before its
// first data; a Reader takes the first 16 bytes it receives as the peer's IV.
// Errors are sticky: after a failed write, or a failed read of data, every later
// call returns the same error without touching the stream below (a failed read of
// the IV is returned but not remembered).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

struct evp_cipher_ctx_st;

namespace kav::tunnel::crypto {

inline constexpr std::size_t kKeyLength = 16;
inline constexpr std::size_t kIVLength = 16;
using Key = std::array<std::uint8_t, kKeyLength>;
using IV = std::array<std::uint8_t, kIVLength>;

/// The salt of the key derivation: the deployment's DefaultSalt unless replaced.
/// Set once at start-up, before any stream is made; read-only afterwards.
const std::string& DefaultSalt();
void SetDefaultSalt(std::string salt);

/// PBKDF2-HMAC-SHA1(key, DefaultSalt(), 64 iterations) -> 16 bytes.
Key DeriveKey(std::string_view key);

namespace detail {
struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using CipherCtx = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;
}  // namespace detail

/// Encrypts what is written; reads pass through untouched.
class Writer final : public StreamLayer {
 public:
  Writer(StreamPtr next, const IV& iv, detail::CipherCtx ctx);

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return next_->ReadSome(buf);
  }
  /// The first Write sends the IV, then the ciphertext, in one Write below.
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;

  const IV& GetIV() const { return iv_; }

 private:
  IV iv_;
  detail::CipherCtx ctx_;
  bool ivSent_ = false;
  ErrorCode err_;
  std::vector<std::uint8_t> out_;
};

/// Decrypts what is read; writes pass through untouched.
class Reader final : public StreamLayer {
 public:
  Reader(StreamPtr next, const Key& key);

  /// Decrypts in place in the caller's buffer.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override { return next_->Write(buf); }

 private:
  Key key_;
  IV iv_{};
  std::size_t ivHave_ = 0;  // IV bytes received so far
  detail::CipherCtx ctx_;   // made once the IV is complete
  ErrorCode err_;
};

/// An encrypting writer over next with a fresh random IV; fails when the random
/// source or the cipher cannot be set up.
Result<std::shared_ptr<Writer>> NewWriter(StreamPtr next, std::string_view key);
/// A decrypting reader over next.
std::shared_ptr<Reader> NewReader(StreamPtr next, std::string_view key);

}  // namespace kav::tunnel::crypto
