#pragma once
// A Stream whose reads follow a script and whose writes are recorded, for tests that
// must see exactly which calls reach the layer below.

#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/stream.hpp"

namespace kav::testing {

class ScriptStream final : public Stream {
 public:
  struct Step {
    ErrorCode ec;
    std::string data;  // returned (cut to the caller's buffer; the rest stays queued)
  };
  explicit ScriptStream(boost::asio::io_context& io) : io_(io) {}

  /// Reads: the next step; when the script is empty, eof.
  std::deque<Step> reads;
  /// Write results in turn; when empty, success.
  std::deque<ErrorCode> writeResults;
  std::string written;
  int readCalls = 0;
  int writeCalls = 0;
  bool closed = false;

  asio::any_io_executor Executor() override { return io_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++readCalls;
    if (reads.empty()) co_return std::tuple{ErrorCode(asio::error::eof), std::size_t{0}};
    Step& s = reads.front();
    if (s.ec) {
      auto ec = s.ec;
      reads.pop_front();
      co_return std::tuple{ec, std::size_t{0}};
    }
    std::size_t n = std::min(buf.size(), s.data.size());
    std::copy_n(s.data.data(), n, static_cast<char*>(buf.data()));
    s.data.erase(0, n);
    if (s.data.empty()) reads.pop_front();
    co_return std::tuple{ErrorCode(), n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    ++writeCalls;
    ErrorCode ec;
    if (!writeResults.empty()) {
      ec = writeResults.front();
      writeResults.pop_front();
    }
    if (!ec) written.append(static_cast<const char*>(buf.data()), buf.size());
    co_return ec;
  }
  void Close() override { closed = true; }

 private:
  boost::asio::io_context& io_;
};

}  // namespace kav::testing
