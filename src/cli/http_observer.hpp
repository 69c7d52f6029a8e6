#pragma once
// A passive HTTP/1.x observer of one connection: fed the bytes of both directions as they
// pass (it never holds or changes them), it reports each request with its response.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace kav::cli {

/// One request and the response that answered it.
struct HTTPExchange {
  std::string Method;
  std::string Target;
  int Status = 0;
  std::chrono::system_clock::time_point Start;  // first byte of the request
  std::chrono::system_clock::time_point End;    // last byte of the response
};

/// Follows request heads, response status lines, bodies (Content-Length, chunked, or up to
/// the close), keep-alive and pipelining, in pieces of any size. It stops following the
/// connection (and reports nothing more) when the bytes are not HTTP/1.x, a head exceeds
/// 64 KiB, or the connection changes protocol (101, a successful CONNECT). Not thread-safe.
class HTTPObserver {
 public:
  using Clock = std::chrono::system_clock;
  using Sink = std::function<void(const HTTPExchange&)>;

  explicit HTTPObserver(Sink sink) : sink_(std::move(sink)) {}

  /// Bytes from the client to the server.
  void Request(std::string_view bytes, Clock::time_point now);
  /// Bytes from the server to the client.
  void Response(std::string_view bytes, Clock::time_point now);
  /// The connection ended: a response whose body runs to the close is complete.
  void Close(Clock::time_point now);

  bool Stopped() const { return stopped_; }

  /// A message body's framing; consumes body bytes, never more than the body has.
  class Body {
   public:
    enum class Kind { None, Length, Chunked, UntilClose };
    void Reset(Kind kind, std::uint64_t length = 0);
    /// Bytes of data that belong to the body (the rest of data starts the next message);
    /// sets Done at its end and Failed for a malformed chunked framing.
    std::size_t Consume(std::string_view data);
    bool Done() const { return done_; }
    bool Failed() const { return failed_; }
    Kind GetKind() const { return kind_; }

   private:
    enum class Chunk { Size, Data, DataEnd, Trailer };
    Kind kind_ = Kind::None;
    std::uint64_t remaining_ = 0;
    Chunk chunk_ = Chunk::Size;
    std::string line_;
    bool done_ = true;
    bool failed_ = false;
  };

 private:
  struct Direction {
    bool inBody = false;
    std::string head;
    Body body;
  };
  struct Pending {
    std::string method;
    std::string target;
    Clock::time_point start;
  };
  // Feeds head bytes; true (and the head in dir.head) once a whole head was read.
  bool headByte(Direction& dir, char c);
  void requestHead(Clock::time_point now);
  void responseHead(Clock::time_point now);
  void finishResponse(Clock::time_point now);
  void stop() { stopped_ = true; }

  Sink sink_;
  Direction req_, resp_;
  std::deque<Pending> pending_;
  Clock::time_point requestStart_{};
  int status_ = 0;
  bool stopped_ = false;
  bool stopAfterResponse_ = false;
};

}  // namespace kav::cli
