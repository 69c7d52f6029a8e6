#pragma once
// Two connected in-memory Streams, for tests and benchmarks of the layers above.

#include <cstddef>
#include <string>
#include <utility>

#include "base/stream.hpp"

namespace kav::tunnel::io {

/// Returns two Streams joined back to back: what one writes, the other reads.
/// Each direction buffers at most `capacity` bytes; a Write waits for room.
/// Close on one end fails that end's pending and later operations with
/// operation_aborted; the other end then reads what is left and then eof, and its
/// writes fail with broken_pipe. Destroying an end closes it.
/// Both ends belong to `executor` and are used from it only (single-threaded).
std::pair<StreamPtr, StreamPtr> MemoryStreamPair(asio::any_io_executor executor,
                                                 std::size_t capacity = 64 * 1024,
                                                 std::string addrA = "memory:1",
                                                 std::string addrB = "memory:2");

}  // namespace kav::tunnel::io
