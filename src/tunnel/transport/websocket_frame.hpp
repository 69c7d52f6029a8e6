#pragma once
// WebSocket (RFC 6455) framing: frame headers, masking, the accept key, and an incremental
// frame reader. Pure codec: no I/O, so it is tested and fuzzed on buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kav::tunnel::transport::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xa,
};

enum class Role { Client, Server };

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxHeaderSize = 14;

using MaskKey = std::array<std::uint8_t, 4>;

/// Writes the header of one final frame into out (room for kMaxHeaderSize bytes) and returns
/// its size; with a mask key the frame is marked masked (the payload must then be masked).
std::size_t EncodeFrameHeader(std::uint8_t* out, Opcode op, std::uint64_t length, const MaskKey* mask);
/// The same, appended to out.
void AppendFrameHeader(std::vector<std::uint8_t>& out, Opcode op, std::uint64_t length,
                       const MaskKey* mask);

/// XORs p with the key, starting at offset bytes into the masked payload.
void Mask(std::uint8_t* p, std::size_t n, const MaskKey& key, std::uint64_t offset);

/// Copies n bytes from src to dst masked with the key, starting at offset bytes into the
/// masked payload: one pass.
void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
              std::uint64_t offset = 0);

/// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64(SHA-1(key + GUID)).
std::string AcceptKey(std::string_view key);

/// Reads frames from a byte stream in pieces. Text, binary and continuation frames are
/// one byte stream (no UTF-8 check); control frames are reported whole. Frames must be
/// unmasked from a server, masked from a client. A client's frames (the server role) are
/// held to the letter: a message's fragments in order (a continuation only inside a
/// message, a new message only after the last one's final frame) and each length in its
/// shortest form. A server's frames (the client role) may break those two rules: their
/// fragments are joined whatever their order, so the client never fails on a server's
/// loose framing.
class FrameReader {
 public:
  struct Event {
    enum class Kind { None, Data, Ping, Pong, Close, Error };
    Kind kind = Kind::None;
    std::span<const std::uint8_t> data;  // Data: payload (unmasked in place); control: payload
    std::uint16_t closeCode = 0;         // Close: the status, kCloseNoStatus when absent
    const char* error = nullptr;         // Error: the protocol violation
  };

  explicit FrameReader(Role role) : role_(role) {}

  /// Consumes a prefix of in and reports at most one event; a Data event carries at most
  /// maxData bytes. Returns the number of bytes consumed. After an Error event every call
  /// reports the same error and consumes nothing. Data is unmasked in place in in, or, with
  /// dst (room for maxData bytes), copied there unmasked in the same pass and reported there.
  std::size_t Feed(std::span<std::uint8_t> in, Event& ev, std::size_t maxData = SIZE_MAX,
                   std::uint8_t* dst = nullptr);

  /// Payload bytes of the current data frame not yet consumed.
  std::uint64_t DataRemaining() const { return state_ == State::Data ? remaining_ : 0; }
  /// Accounts for n (at most DataRemaining()) payload bytes read straight into p, and
  /// unmasks them there.
  void ConsumeData(std::uint8_t* p, std::size_t n);

 private:
  enum class State { Header, Data, Control, Failed };
  bool fail(Event& ev, const char* what);

  Role role_;
  State state_ = State::Header;
  std::array<std::uint8_t, kMaxHeaderSize> hdr_{};
  std::size_t hdrLen_ = 0;
  Opcode op_ = Opcode::Continuation;
  bool masked_ = false;
  MaskKey key_{};
  bool inMessage_ = false;  // a data frame without fin came last (checked in the server role)
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> control_;
  const char* error_ = nullptr;
};

}  // namespace kav::tunnel::transport::ws
