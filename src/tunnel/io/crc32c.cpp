/*
 * Computes CRC-32C in two ways that share the same inversion before and after, so a result can be
 * passed back as crc to continue over more data. The portable form uses eight lookup tables built
 * at compile time and folds eight bytes per step on little-endian machines. On x86-64 with SSE4.2,
 * which is detected once at run time, the hardware form runs three crc32 instruction streams over
 * adjacent blocks. It joins them with precomputed tables that advance a CRC past a block of zero
 * bytes.
 */
#include "tunnel/io/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kav::tunnel::io {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

// Slicing-by-8 tables.
struct Tables {
  std::uint32_t t[8][256];
  constexpr Tables() : t{} {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
      t[0][n] = c;
    }
    // t[0][n] is the CRC of byte n, worked bit by bit. t[k][n] advances t[k-1][n] by one more zero
    // byte, so t[k] gives a byte's effect when k bytes follow it in an 8-byte word.
    for (std::uint32_t n = 0; n < 256; ++n) {
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
  }
};
constexpr Tables kTables;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

#if defined(__x86_64__)

// Three independent crc32 streams hide the instruction's latency; their results
// are joined with "append N zero bytes" operators, precomputed as tables.
constexpr std::size_t kLong = 8192;
constexpr std::size_t kShort = 256;

// Multiplies a 32x32 bit matrix over GF(2), stored as one word per input bit, by vec: the result
// is the XOR of the rows whose bit is set in vec.
std::uint32_t Gf2Times(const std::uint32_t* mat, std::uint32_t vec) {
  std::uint32_t sum = 0;
  for (; vec; vec >>= 1, ++mat) {
    if (vec & 1) sum ^= *mat;
  }
  return sum;
}

void Gf2Square(std::uint32_t* square, const std::uint32_t* mat) {
  for (int n = 0; n < 32; ++n) square[n] = Gf2Times(mat, mat[n]);
}

// The operator (as a 32x32 bit matrix) that appends len zero bytes; len a power of two.
void ZerosOp(std::uint32_t* even, std::size_t len) {
  // Each squaring doubles the number of zero bits. After the 1, 2 and 4-bit steps, the loop's
  // squarings give 1, 2, 4, ... bytes while len halves. For len 2 the 2-byte operator ends in odd,
  // and the memcpy moves it to even.
  std::uint32_t odd[32];
  odd[0] = kPoly;  // one zero bit
  std::uint32_t row = 1;
  for (int n = 1; n < 32; ++n, row <<= 1) odd[n] = row;
  Gf2Square(even, odd);  // two zero bits
  Gf2Square(odd, even);  // four zero bits
  do {
    Gf2Square(even, odd);
    len >>= 1;
    if (len == 0) return;
    Gf2Square(odd, even);
    len >>= 1;
  } while (len);
  std::memcpy(even, odd, sizeof odd);
}

struct ShiftTable {
  std::uint32_t t[4][256];
  explicit ShiftTable(std::size_t len) {
    std::uint32_t op[32];
    ZerosOp(op, len);
    // The operator is linear, so applying it to a 32-bit CRC equals the XOR of its effect on each
    // byte. Four 256-entry tables replace the 32-step matrix product.
    for (std::uint32_t n = 0; n < 256; ++n) {
      t[0][n] = Gf2Times(op, n);
      t[1][n] = Gf2Times(op, n << 8);
      t[2][n] = Gf2Times(op, n << 16);
      t[3][n] = Gf2Times(op, n << 24);
    }
  }
  std::uint32_t Shift(std::uint32_t crc) const {
    return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
  }
};

// Consumes whole triples of blocks from p, n.
__attribute__((target("sse4.2"))) std::uint64_t CrcTriples(std::uint64_t c0, const std::uint8_t*& p,
                                                            std::size_t& n, std::size_t block,
                                                            const ShiftTable& shift) {
  while (n >= 3 * block) {
    // c1 and c2 start at zero, so each holds only its own block's contribution. Shifting c0 past
    // one block of zeros and XORing in c1, then doing the same for c2, gives the CRC of all three
    // blocks in order.
    std::uint64_t c1 = 0, c2 = 0;
    const std::uint8_t* end = p + block;
    do {
      c0 = _mm_crc32_u64(c0, Load64(p));
      c1 = _mm_crc32_u64(c1, Load64(p + block));
      c2 = _mm_crc32_u64(c2, Load64(p + 2 * block));
      p += 8;
    } while (p < end);
    c0 = shift.Shift(static_cast<std::uint32_t>(c0)) ^ c1;
    c0 = shift.Shift(static_cast<std::uint32_t>(c0)) ^ c2;
    // p walked only the first block, so it skips the two blocks the other streams consumed.
    p += 2 * block;
    n -= 3 * block;
  }
  return c0;
}

__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(const std::uint8_t* p, std::size_t n,
                                                                  std::uint32_t crc) {
  static const ShiftTable longShift(kLong);
  static const ShiftTable shortShift(kShort);
  std::uint64_t c0 = ~crc;
  // Single bytes go in until p is 8-byte aligned, ready for the 64-bit loads that follow.
  while (n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    c0 = _mm_crc32_u8(static_cast<std::uint32_t>(c0), *p++);
    --n;
  }
  // Example with aligned n=25000: one long triple takes 24576 bytes. The 424 left are too few for
  // a short triple (768), so 53 eight-byte steps finish the job.
  c0 = CrcTriples(c0, p, n, kLong, longShift);
  c0 = CrcTriples(c0, p, n, kShort, shortShift);
  for (; n >= 8; n -= 8, p += 8) c0 = _mm_crc32_u64(c0, Load64(p));
  for (; n > 0; --n) c0 = _mm_crc32_u8(static_cast<std::uint32_t>(c0), *p++);
  return ~static_cast<std::uint32_t>(c0);
}

bool HasCrcInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

#endif

}  // namespace

std::uint32_t Crc32cPortable(const void* data, std::size_t n, std::uint32_t crc) {
  auto p = static_cast<const std::uint8_t*>(data);
  const auto& t = kTables.t;
  crc = ~crc;
  // The endian test is a constant. On big-endian machines the loaded word would misplace bytes, so
  // every byte goes through the byte loop below. Example: n=13 on little-endian is one 8-byte step
  // and then five byte steps.
  for (; std::endian::native == std::endian::little && n >= 8; n -= 8, p += 8) {
    std::uint64_t v = Load64(p) ^ crc;  // little-endian load
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; n > 0; --n) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc) {
#if defined(__x86_64__)
  if (HasCrcInstruction()) return Crc32cHardware(static_cast<const std::uint8_t*>(data), n, crc);
#endif
  return Crc32cPortable(data, n, crc);
}

}  // namespace kav::tunnel::io
