#pragma once
// CRC-32C (Castagnoli), as the Snappy framing format checksums its chunks.

#include <cstddef>
#include <cstdint>

namespace kav::tunnel::io {

/// CRC-32C of data, continuing from crc (0 for a fresh checksum). Uses the CPU's
/// crc32 instruction (three interleaved streams) when present, else tables.
std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

/// The table-driven form, for tests and CPUs without the instruction.
std::uint32_t Crc32cPortable(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace kav::tunnel::io
