/*
 * Encodes and decodes padded standard base64 with one 64-letter alphabet and a 256-entry reverse
 * table built at compile time. The decoder gathers four six-bit values into a quantum and emits
 * three bytes for each full quantum. Padding may end the input only after two or three values.
 */
#include "kube/base64.hpp"

#include <array>

namespace kav::kube {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> t{};
  // Bytes outside the alphabet map to -1, which the decoder rejects.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

std::unexpected<Error> illegal(std::size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four letters for each started group of three bytes, so 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // For one leftover byte 'M' (0x4D), v is 0x4D0000 and the output is 'TQ=='.
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  std::size_t quantumStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // quantumStart marks where an unfinished quantum began, for the error reported at the end.
    if (have == 0 && padding == 0) quantumStart = i;
    if (c == '=') {
      // Padding only completes a quantum that holds two or three sextets.
      if (have + padding < 2) return illegal(i);
      ++padding;
      if (have + padding == 4) {
        // Two values hold 12 bits, and the top 8 are the one byte. Three values hold 18 bits, and
        // the top 16 are two bytes.
        if (padding == 2)
          out += static_cast<char>((acc >> 4) & 0xff);
        else {
          out += static_cast<char>((acc >> 10) & 0xff);
          out += static_cast<char>((acc >> 2) & 0xff);
        }
        // Nothing but line breaks may follow the padding.
        for (std::size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return out;
      }
      continue;
    }
    if (padding > 0) return illegal(i);
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // An unfinished quantum, such as 'QUJ' or 'QU=', is reported at the byte where it began.
  if (have != 0 || padding != 0) return illegal(have == 0 ? text.size() : quantumStart);
  return out;
}

}  // namespace kav::kube
