/*
 * Frames control records for the wire as one type byte, an eight-byte big-endian body length and
 * the JSON body. MsgCtl maps type bytes to variant indexes and back through two tables filled from
 * a catalogue; Pack, Unpack and Decode all go through them, and Ctl holds the one instance built
 * from kCatalogue.
 */
#include "tunnel/msg/msg_ctl.hpp"

#include <utility>

namespace kav::tunnel::msg {

namespace {

// Pairs each record type with its wire byte; a record missing here is refused by Pack with
// kErrMsgType.
constexpr TypeEntry kCatalogue[] = {
    Entry<Login>('o'),          Entry<LoginResp>('1'),      Entry<NewProxy>('p'),
    Entry<NewProxyResp>('2'),   Entry<CloseProxy>('c'),     Entry<NewWorkConn>('w'),
    Entry<ReqWorkConn>('r'),    Entry<StartWorkConn>('s'),  Entry<Ping>('h'),
    Entry<Pong>('4'),           Entry<NewVisitorConn>('v'), Entry<NewVisitorConnResp>('3'),
    Entry<UDPPacket>('u'),      Entry<NatHoleVisitor>('i'), Entry<NatHoleClient>('n'),
    Entry<NatHoleResp>('m'),    Entry<NatHoleSid>('5'),     Entry<NatHoleReport>('6'),
};

// A fresh record of each alternative, by index.
template <std::size_t... I>
constexpr auto MakeFactories(std::index_sequence<I...>) {
  // The unary + turns each captureless lambda into a plain function pointer, giving one
  // default-constructed alternative per index.
  return std::array<Message (*)(), sizeof...(I)>{
      +[]() { return Message(std::in_place_index<I>); }...};
}
constexpr auto kFactories = MakeFactories(std::make_index_sequence<std::variant_size_v<Message>>());

}  // namespace

std::span<const TypeEntry> Catalogue() { return kCatalogue; }

MsgCtl::MsgCtl(std::span<const TypeEntry> entries) {
  // -1 marks a byte or index with no entry; with duplicate bytes or records the last entry wins.
  toIndex_.fill(-1);
  toType_.fill(-1);
  for (const auto& e : entries) {
    toIndex_[e.type] = static_cast<std::int16_t>(e.index);
    toType_[e.index] = static_cast<std::int16_t>(e.type);
  }
}

Result<std::string> MsgCtl::Pack(const Message& m) const {
  int type = toType_[m.index()];
  if (type < 0) return Fail(Error(kErrMsgType));
  std::string body = json::Marshal(ToJSON(m));
  std::string frame;
  frame.reserve(kHeaderLength + body.size());
  frame.push_back(static_cast<char>(type));
  auto len = static_cast<std::uint64_t>(body.size());
  // Big-endian: a 13-byte body gives length bytes 0,0,0,0,0,0,0,13 after the type byte.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xFF));
  frame += body;
  return frame;
}

Result<void> MsgCtl::CheckType(std::uint8_t type) const {
  if (!Known(type)) return Fail(Error(kErrMsgType));
  return {};
}

Result<std::size_t> MsgCtl::ParseLength(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t u = 0;
  for (auto b : bytes) u = (u << 8) | b;
  // A length of 2^63 or more turns negative here, so it fails with kErrMsgLength rather than
  // kErrMsgLengthExceed.
  auto len = static_cast<std::int64_t>(u);
  if (len > kMaxMsgLength) return Fail(Error(kErrMsgLengthExceed));
  if (len < 0) return Fail(Error(kErrMsgLength));
  return static_cast<std::size_t>(len);
}

Result<Message> MsgCtl::Decode(std::uint8_t type, std::string_view body) const {
  if (auto ok = CheckType(type); !ok) return Fail(ok.error());
  Message m = kFactories[static_cast<std::size_t>(toIndex_[type])]();
  if (auto ok = DecodeInto(body, m); !ok) return Fail(ok.error());
  return m;
}

Result<Message> MsgCtl::Unpack(std::span<const std::uint8_t> data, std::size_t* consumed) const {
  // Same kind as a stream's end (kav::kEOFKind), without pulling in the stream headers.
  const Error truncated("unexpected EOF", "eof");
  // consumed ends as 0 for empty input or a short header, 1 for an unknown type byte, the header
  // length for a bad length or short body, and the full frame length once the body is present,
  // even if it then fails to decode.
  if (consumed) *consumed = 0;
  if (data.empty()) return Fail(Error("EOF", "eof"));
  std::uint8_t type = data[0];
  if (auto ok = CheckType(type); !ok) {
    if (consumed) *consumed = 1;
    return Fail(ok.error());
  }
  if (data.size() < kHeaderLength) return Fail(truncated);
  auto len = ParseLength(data.subspan(1).first<8>());
  if (consumed) *consumed = kHeaderLength;
  if (!len) return Fail(len.error());
  // The header check above keeps this subtraction from wrapping; with 5 body bytes present and a
  // length of 10, 5 < 10 gives truncated.
  if (data.size() - kHeaderLength < *len) return Fail(truncated);
  if (consumed) *consumed = kHeaderLength + *len;
  auto body = data.subspan(kHeaderLength, *len);
  return Decode(type, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

const MsgCtl& Ctl() {
  // Built once, on the first call; concurrent first calls wait for that one initialisation.
  static const MsgCtl ctl(kCatalogue);
  return ctl;
}

}  // namespace kav::tunnel::msg
