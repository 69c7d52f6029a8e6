#pragma once
// The frame codec: type byte, 8-byte big-endian signed length, JSON body.
// Works on buffers only; msg_io.hpp moves frames over streams.
//
// Thread safety: a MsgCtl is immutable once built; the engine's one codec (Ctl())
// may be used from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::msg {

/// Largest body a reader accepts.
inline constexpr std::int64_t kMaxMsgLength = 10240;
/// Type byte plus length.
inline constexpr std::size_t kHeaderLength = 9;

inline constexpr const char* kErrMsgType = "message type error";
inline constexpr const char* kErrMsgLengthExceed = "message length exceed the limit";
inline constexpr const char* kErrMsgLength = "message length error";
inline constexpr const char* kErrMsgFormat = "message format error";

/// One (type byte, record) pair of a catalogue.
struct TypeEntry {
  std::uint8_t type;
  std::size_t index;  // alternative of Message
};

template <class T, std::size_t I = 0>
consteval std::size_t IndexOf() {
  if constexpr (I >= std::variant_size_v<Message>) {
    static_assert(I < std::variant_size_v<Message>, "not a record of the catalogue");
    return I;
  } else if constexpr (std::is_same_v<std::variant_alternative_t<I, Message>, T>) {
    return I;
  } else {
    return IndexOf<T, I + 1>();
  }
}

template <class T>
constexpr TypeEntry Entry(char type) {
  return {static_cast<std::uint8_t>(type), IndexOf<T>()};
}

/// The catalogue of all eighteen records.
std::span<const TypeEntry> Catalogue();

class MsgCtl {
 public:
  /// Both tables are filled from the one list of pairs.
  explicit MsgCtl(std::span<const TypeEntry> entries);

  /// Type byte, length, body. Fails with "message type error" for a record that
  /// has no type byte. Checks no length limit.
  Result<std::string> Pack(const Message& m) const;

  /// Whether the type byte is in the table.
  bool Known(std::uint8_t type) const { return toIndex_[type] >= 0; }
  /// "message type error" for a type byte not in the table.
  Result<void> CheckType(std::uint8_t type) const;
  /// The body length from the 8 length bytes: above kMaxMsgLength fails with
  /// "message length exceed the limit", below 0 with "message length error".
  static Result<std::size_t> ParseLength(std::span<const std::uint8_t, 8> bytes);

  /// A new record of the type the (known) type byte names, decoded from body.
  Result<Message> Decode(std::uint8_t type, std::string_view body) const;
  /// Decodes body into the caller's record, whatever record the type byte named.
  template <class T>
  static Result<void> DecodeInto(std::string_view body, T& out) {
    auto v = json::Unmarshal(body);
    if (!v) return Fail(v.error());
    return FromJSON(*v, out);
  }

  /// Reads one frame from the front of data, with the same steps and checks as a
  /// stream reader; `consumed` tells how many bytes the frame took. Data that ends
  /// inside the frame fails with "unexpected EOF" (after the checks that the bytes
  /// present allow).
  Result<Message> Unpack(std::span<const std::uint8_t> data, std::size_t* consumed = nullptr) const;

 private:
  std::array<std::int16_t, 256> toIndex_;
  std::array<std::int16_t, std::variant_size_v<Message>> toType_;
};

/// The engine's codec, built from Catalogue() on first use.
const MsgCtl& Ctl();

/// Pack with the engine's codec.
inline Result<std::string> Pack(const Message& m) { return Ctl().Pack(m); }

}  // namespace kav::tunnel::msg
