/*
 * Encodes final-frame headers, masks payloads with a 4-byte key, computes the handshake accept
 * value and runs FrameReader's incremental parser. Masking XORs 16-byte blocks with a repeated key
 * vector, then finishes byte by byte. Feed moves between the Header, Data and Control states. It
 * collects header bytes across calls until the length and mask fields are known, hands out data
 * frames as Data events that may span many calls, and gathers control payloads whole before
 * reporting them. ConsumeData stands in for Feed when data bytes were read straight into the
 * caller's buffer; it shares the same remaining count and mask offset. Any violation moves the
 * reader to Failed, and every later call repeats that error.
 */
#include "tunnel/transport/websocket_frame.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kav::tunnel::transport::ws {

// The first byte always sets FIN (0x80), so every encoded frame is final. The length takes its
// shortest form: 100 fits in one byte, 300 becomes 126 plus two bytes (0x01 0x2c), and 70000
// becomes 127 plus eight big-endian bytes. With a mask key the longest header is 2+8+4 = 14 bytes,
// which is kMaxHeaderSize.
std::size_t EncodeFrameHeader(std::uint8_t* out, Opcode op, std::uint64_t length, const MaskKey* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = maskBit | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = maskBit | 127;
    for (int s = 56; s >= 0; s -= 8) out[n++] = static_cast<std::uint8_t>(length >> s);
  }
  if (mask) {
    std::memcpy(out + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

void AppendFrameHeader(std::vector<std::uint8_t>& out, Opcode op, std::uint64_t length,
                       const MaskKey* mask) {
  // A stack buffer of kMaxHeaderSize bytes holds the longest header EncodeFrameHeader can write.
  std::uint8_t h[kMaxHeaderSize];
  auto n = EncodeFrameHeader(h, op, length, mask);
  out.insert(out.end(), h, h + n);
}

namespace {

// 16 bytes of the key pattern, for masking a vector at a time.
using Vec = std::uint8_t __attribute__((vector_size(16)));
// Lane i holds key[(offset+i)%4]. Because 16 is a multiple of 4, the same vector fits every later
// 16-byte block; for example, offset 5 gives key bytes 1,2,3,0,1,... in each block.
Vec keyVector(const MaskKey& key, std::uint64_t offset) {
  Vec k;
  for (int i = 0; i < 16; ++i) k[i] = key[(offset + static_cast<std::uint64_t>(i)) % 4];
  return k;
}

}  // namespace

// The tail loop uses the same offset arithmetic as the vector loop, so the result equals a
// byte-by-byte mask at any offset; memcpy moves blocks in and out of the vector without assuming p
// is aligned.
void Mask(std::uint8_t* p, std::size_t n, const MaskKey& key, std::uint64_t offset) {
  const Vec k = keyVector(key, offset);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Vec v;
    std::memcpy(&v, p + i, 16);
    v ^= k;
    std::memcpy(p + i, &v, 16);
  }
  for (; i < n; ++i) p[i] ^= key[(offset + i) % 4];
}

// Uses the same two loops as Mask but reads src and writes dst, so a payload is moved and unmasked
// in one pass; src and dst each need n readable or writable bytes.
void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
              std::uint64_t offset) {
  const Vec k = keyVector(key, offset);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Vec v;
    std::memcpy(&v, src + i, 16);
    v ^= k;
    std::memcpy(dst + i, &v, 16);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[(offset + i) % 4];
}

// SHA-1 yields 20 bytes, and Base64 of 20 bytes is 4*ceil(20/3) = 28 characters. The extra byte in
// out takes the NUL that EVP_EncodeBlock writes, and its return value of 28 does not count that
// NUL.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Returns false so that callers can report the error and still return the bytes consumed in one
// statement. error_ is kept so the Failed state can repeat the same message on every later call.
bool FrameReader::fail(Event& ev, const char* what) {
  state_ = State::Failed;
  error_ = what;
  ev.kind = Event::Kind::Error;
  ev.error = what;
  return false;
}

std::size_t FrameReader::Feed(std::span<std::uint8_t> in, Event& ev, std::size_t maxData, std::uint8_t* dst) {
  ev = Event{};
  switch (state_) {
    case State::Failed:
      ev.kind = Event::Kind::Error;
      ev.error = error_;
      return 0;

    case State::Header: {
      std::size_t used = 0;
      // The needed size grows as the header arrives: two bytes first, then 2 or 8 more for the
      // extended length and 4 for the key once byte 1 says which. This lets a header split across
      // calls be collected in hdr_.
      auto need = [&]() -> std::size_t {
        if (hdrLen_ < 2) return 2;
        std::size_t n = 2;
        auto len7 = hdr_[1] & 0x7f;
        if (len7 == 126) n += 2;
        if (len7 == 127) n += 8;
        if (hdr_[1] & 0x80) n += 4;
        return n;
      };
      while (hdrLen_ < need() && used < in.size()) hdr_[hdrLen_++] = in[used++];
      // The header is still incomplete, so no event is reported, but the bytes taken are counted
      // so the caller can feed the rest later.
      if (hdrLen_ < need()) return used;
      const std::uint8_t b0 = hdr_[0], b1 = hdr_[1];
      const bool fin = b0 & 0x80;
      if (b0 & 0x70) return fail(ev, "reserved bits set"), used;
      op_ = static_cast<Opcode>(b0 & 0x0f);
      const bool control = static_cast<std::uint8_t>(op_) & 0x8;
      switch (op_) {
        case Opcode::Continuation: case Opcode::Text: case Opcode::Binary:
        case Opcode::Close: case Opcode::Ping: case Opcode::Pong:
          break;
        default:
          return fail(ev, "unknown opcode"), used;
      }
      masked_ = b1 & 0x80;
      if (role_ == Role::Client && masked_) return fail(ev, "masked frame from server"), used;
      if (role_ == Role::Server && !masked_) return fail(ev, "unmasked frame from client"), used;
      std::size_t p = 2;
      length_ = b1 & 0x7f;
      if (length_ == 126) {
        length_ = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
        p = 4;
        // Only the server role demands minimal lengths: a 16-bit length under 126 or a 64-bit
        // length up to 0xffff fails here. The client role accepts them.
        if (role_ == Role::Server && length_ < 126) return fail(ev, "frame length not minimal"), used;
      } else if (length_ == 127) {
        length_ = 0;
        for (int i = 0; i < 8; ++i) length_ = (length_ << 8) | hdr_[2 + i];
        p = 10;
        // The top bit of a 64-bit length must be clear, in both roles.
        if (length_ >> 63) return fail(ev, "frame length too large"), used;
        if (role_ == Role::Server && length_ <= 0xffff) return fail(ev, "frame length not minimal"), used;
      }
      // Fragment order is checked only in the server role. inMessage_ stays set from a data frame
      // without fin until one with fin arrives; in the client role it is never updated.
      if (role_ == Role::Server && !control) {
        if (op_ == Opcode::Continuation && !inMessage_) return fail(ev, "continuation outside a message"), used;
        if (op_ != Opcode::Continuation && inMessage_) return fail(ev, "new message inside a fragmented one"), used;
        inMessage_ = !fin;
      }
      if (masked_) std::copy_n(hdr_.begin() + p, 4, key_.begin());
      hdrLen_ = 0;
      remaining_ = length_;
      if (control) {
        if (!fin) return fail(ev, "fragmented control frame"), used;
        if (length_ > kMaxControlPayload) return fail(ev, "control frame too long"), used;
        control_.clear();
        state_ = State::Control;
        // An empty control frame has no payload to wait for, so Feed recurses once into the
        // Control state and reports it in this call instead of on the next one.
        if (length_ == 0) return used + Feed(in.subspan(used), ev, maxData, dst);
        return used;
      }
      // A zero-length data frame returns straight to Header without reporting any event.
      state_ = length_ > 0 ? State::Data : State::Header;
      return used;
    }

    case State::Data: {
      // A Data event never passes the frame's end, the input's end or maxData; when the smallest
      // of these is zero, the call reports nothing and consumes nothing.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size(), maxData}));
      if (n == 0) return 0;
      // The offset is this chunk's position in the payload, so the key lines up when one frame is
      // delivered over several events.
      const auto offset = length_ - remaining_;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::Header;
      ev.kind = Event::Kind::Data;
      if (dst) {
        if (masked_) {
          MaskCopy(dst, in.data(), n, key_, offset);
        } else {
          std::memcpy(dst, in.data(), n);
        }
        ev.data = std::span<const std::uint8_t>(dst, n);
        return n;
      }
      // Without dst the bytes are unmasked in place inside in, which is why in is a mutable span.
      if (masked_) Mask(in.data(), n, key_, offset);
      ev.data = in.subspan(0, n);
      return n;
    }

    case State::Control: {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      auto start = control_.size();
      control_.insert(control_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      // The mask offset equals start, the number of payload bytes already collected for this
      // control frame.
      if (masked_) Mask(control_.data() + start, n, key_, start);
      remaining_ -= n;
      if (remaining_ > 0) return n;
      state_ = State::Header;
      ev.data = control_;
      switch (op_) {
        case Opcode::Ping: ev.kind = Event::Kind::Ping; break;
        case Opcode::Pong: ev.kind = Event::Kind::Pong; break;
        default:
          // A one-byte close payload is invalid. With no payload the code is kCloseNoStatus;
          // otherwise it is the first two bytes read big-endian, so 0x03 0xe8 gives 1000.
          if (control_.size() == 1) return fail(ev, "invalid close frame payload"), n;
          ev.kind = Event::Kind::Close;
          ev.closeCode = control_.size() >= 2
                             ? static_cast<std::uint16_t>((control_[0] << 8) | control_[1])
                             : kCloseNoStatus;
          break;
      }
      return n;
    }
  }
  return 0;
}

// Does nothing outside the Data state and clamps n to remaining_, so the frame's end is never
// overrun. Unmasking continues from the payload offset that Feed or earlier calls reached.
void FrameReader::ConsumeData(std::uint8_t* p, std::size_t n) {
  if (state_ != State::Data) return;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (masked_) Mask(p, n, key_, length_ - remaining_);
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::Header;
}

}  // namespace kav::tunnel::transport::ws
