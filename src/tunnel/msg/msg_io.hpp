#pragma once
// Reading and writing control messages on a Stream with the engine's codec.
// These only move bytes; every check is the codec's (msg_ctl.hpp).
//
// Errors: the codec's messages, the JSON decoder's, or the stream's error turned
// into an Error by ToError (kind kEOFKind for end of stream). After any read error
// the stream is out of step and must be dropped.
// One reader and one writer at a time per stream (the Stream contract).

#include <cstdint>
#include <string>

#include "base/stream.hpp"
#include "tunnel/msg/msg_ctl.hpp"

namespace kav::tunnel::msg {

struct Frame {
  std::uint8_t type = 0;
  std::string body;
};

/// Reads one frame: the type byte (unknown: "message type error", nothing more is
/// read), 8 length bytes (checked before anything is allocated), then exactly the
/// body.
asio::awaitable<Result<Frame>> ReadFrame(Stream& s, const MsgCtl& ctl = Ctl());

/// Reads one frame and decodes a new record of the type its type byte names.
asio::awaitable<Result<Message>> ReadMsg(Stream& s, const MsgCtl& ctl = Ctl());

/// Reads one frame of any known type and decodes its body into `out`.
template <class T>
asio::awaitable<Result<void>> ReadMsgInto(Stream& s, T& out, const MsgCtl& ctl = Ctl()) {
  auto frame = co_await ReadFrame(s, ctl);
  if (!frame) co_return Fail(frame.error());
  co_return MsgCtl::DecodeInto(frame->body, out);
}

/// Packs the record and writes the whole frame with one Write.
asio::awaitable<Result<void>> WriteMsg(Stream& s, const Message& m, const MsgCtl& ctl = Ctl());

}  // namespace kav::tunnel::msg
