/*
 * Splits each direction's byte stream into message heads and bodies. Bytes gather in a Direction's
 * head buffer until a blank line ends the head; the parsed head then picks a Body framing, which
 * consumes body bytes until the next head begins. Each request head queues its method, target and
 * start time. Each completed response pops the oldest entry and hands the exchange to the sink, so
 * pipelined requests pair with responses in order. A malformed head or framing sets stopped_,
 * after which Request and Response ignore their input.
 */
#include "cli/http_observer.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/strings.hpp"

namespace kav::cli {

namespace {

// Bound on one head's bytes, leading blank bytes not counted; going past it stops the observer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bound on one chunk-size or trailer line inside a chunked body; a longer line marks the body
// failed.
constexpr std::size_t kMaxChunkLine = 4096;

// Strips blanks and tabs at both ends and a carriage return at the end; used for header names,
// header values and chunk lines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Its views point into the head text and stay valid only while that text lives.
struct Head {
  std::vector<std::string_view> start;  // the start line's three parts
  std::string_view transferEncoding;
  std::string_view contentLength;
  // Kept apart from the value so that a present but empty Content-Length still counts, and then
  // fails to parse.
  bool hasContentLength = false;
};

// The start line split at its first two spaces, and the headers that frame the body.
Head ParseHead(std::string_view text) {
  Head h;
  bool first = true;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // At most two splits, so a reason phrase keeps its spaces: "HTTP/1.1 404 Not Found" gives
      // "HTTP/1.1", "404" and "Not Found".
      for (int i = 0; i < 2; ++i) {
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) break;
        h.start.push_back(line.substr(0, sp));
        line = line.substr(sp + 1);
      }
      h.start.push_back(line);
      continue;
    }
    std::size_t colon = line.find(':');
    // Lines without a colon, the closing blank line among them, are skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    std::string name = ToLower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // A repeated header keeps its last value.
    if (name == "transfer-encoding") {
      h.transferEncoding = value;
    } else if (name == "content-length") {
      h.contentLength = value;
      h.hasContentLength = true;
    }
  }
  return h;
}

bool IsHTTP1(std::string_view version) { return version.starts_with("HTTP/1."); }

bool Chunked(std::string_view transferEncoding) {
  // Chunked is the last coding when present ("gzip, chunked").
  std::string te = ToLower(transferEncoding);
  // For "gzip, chunked" the text after the last comma trims to "chunked" and matches; "chunked,
  // gzip" does not.
  std::size_t comma = te.rfind(',');
  return Trim(comma == std::string::npos ? std::string_view(te)
                                         : std::string_view(te).substr(comma + 1)) == "chunked";
}

// Parses the whole string or nothing: empty input, trailing bytes such as "12abc", or overflow all
// give false.
bool ParseUint(std::string_view s, int base, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

void HTTPObserver::Body::Reset(Kind kind, std::uint64_t length) {
  kind_ = kind;
  remaining_ = length;
  chunk_ = Chunk::Size;
  line_.clear();
  failed_ = false;
  // A None body, or a Length body of zero, starts done, so callers never enter it.
  done_ = kind == Kind::None || (kind == Kind::Length && length == 0);
}

std::size_t HTTPObserver::Body::Consume(std::string_view data) {
  if (done_ || failed_) return 0;
  switch (kind_) {
    case Kind::None:
      return 0;
    // Every byte belongs to the body until Close.
    case Kind::UntilClose:
      return data.size();
    case Kind::Length: {
      // Takes at most what remains. With 10 left and 25 bytes given it returns 10, and the other
      // 15 begin the next message.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
      remaining_ -= n;
      done_ = remaining_ == 0;
      return n;
    }
    case Kind::Chunked:
      break;
  }
  // Chunked framing moves through a size line, the data, the CRLF after the data, and trailer
  // lines. The state lives in the members, so a piece may end anywhere and the next call resumes.
  std::size_t i = 0;
  while (i < data.size()) {
    if (chunk_ == Chunk::Data) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
      remaining_ -= n;
      i += n;
      if (remaining_ == 0) chunk_ = Chunk::DataEnd;
      continue;
    }
    char c = data[i++];
    if (chunk_ == Chunk::DataEnd) {
      // The CRLF after a chunk's data.
      if (c == '\n') {
        chunk_ = Chunk::Size;
      } else if (c != '\r') {
        failed_ = true;
        return i;
      }
      continue;
    }
    // Bytes of a size or trailer line gather until its line feed.
    if (c != '\n') {
      line_.push_back(c);
      if (line_.size() > kMaxChunkLine) {
        failed_ = true;
        return i;
      }
      continue;
    }
    std::string_view line = Trim(line_);
    if (chunk_ == Chunk::Size) {
      // Chunk extensions after ';' are ignored: "1a;x=y" announces 26 data bytes.
      std::string_view size = line.substr(0, line.find(';'));
      std::uint64_t n = 0;
      if (!ParseUint(Trim(size), 16, n)) {
        failed_ = true;
        return i;
      }
      remaining_ = n;
      // A zero size ends the data; trailer lines then follow until an empty one.
      chunk_ = n == 0 ? Chunk::Trailer : Chunk::Data;
    } else if (line.empty()) {  // the empty line that ends the trailer
      line_.clear();
      done_ = true;
      return i;
    }
    // A non-empty trailer line is dropped.
    line_.clear();
  }
  return i;
}

// Reports a complete head on the line feed that closes a blank line, which covers both LF LF and
// CRLF CRLF endings.
bool HTTPObserver::headByte(Direction& dir, char c) {
  dir.head.push_back(c);
  if (dir.head.size() > kMaxHead) {
    stop();
    return false;
  }
  if (c != '\n') return false;
  std::string_view h = dir.head;
  return h.ends_with("\n\n") || h.ends_with("\n\r\n");
}

void HTTPObserver::Request(std::string_view bytes, Clock::time_point now) {
  std::size_t i = 0;
  // A body that takes fewer bytes than it is given leaves the rest for the next head in the same
  // loop.
  while (i < bytes.size() && !stopped_) {
    if (req_.inBody) {
      i += req_.body.Consume(bytes.substr(i));
      if (req_.body.Failed()) stop();
      if (req_.body.Done()) req_.inBody = false;
      continue;
    }
    char c = bytes[i++];
    if (req_.head.empty()) {
      if (c == '\r' || c == '\n') continue;  // empty lines before a request line are allowed
      // The first non-blank byte of a head dates the request.
      requestStart_ = now;
    }
    if (headByte(req_, c)) requestHead(now);
  }
}

void HTTPObserver::requestHead(Clock::time_point) {
  // Moving the buffer out leaves head empty for the next message.
  const std::string text = std::exchange(req_.head, {});  // the views of h point into text
  Head h = ParseHead(text);
  // Needs a method, a target and an HTTP/1.x version.
  if (h.start.size() != 3 || h.start[0].empty() || !IsHTTP1(h.start[2])) return stop();
  Body::Kind kind = Body::Kind::None;
  std::uint64_t length = 0;
  if (!h.transferEncoding.empty()) {
    if (!Chunked(h.transferEncoding)) return stop();  // a request body without a known end
    kind = Body::Kind::Chunked;
  } else if (h.hasContentLength) {
    if (!ParseUint(h.contentLength, 10, length)) return stop();
    kind = Body::Kind::Length;
  }
  // Queued before its response can arrive; responses take entries from the front.
  pending_.push_back(Pending{std::string(h.start[0]), std::string(h.start[1]), requestStart_});
  req_.body.Reset(kind, length);
  // Without a body, inBody stays false and the next byte starts the next head.
  req_.inBody = !req_.body.Done();
}

void HTTPObserver::Response(std::string_view bytes, Clock::time_point now) {
  std::size_t i = 0;
  while (i < bytes.size() && !stopped_) {
    if (resp_.inBody) {
      i += resp_.body.Consume(bytes.substr(i));
      if (resp_.body.Failed()) stop();
      if (resp_.body.Done()) {
        resp_.inBody = false;
        finishResponse(now);
      }
      continue;
    }
    char c = bytes[i++];
    // Blank bytes between responses are skipped.
    if (resp_.head.empty() && (c == '\r' || c == '\n')) continue;
    if (headByte(resp_, c)) responseHead(now);
  }
}

void HTTPObserver::responseHead(Clock::time_point now) {
  const std::string text = std::exchange(resp_.head, {});  // the views of h point into text
  Head h = ParseHead(text);
  std::uint64_t status = 0;
  // A status outside three digits, or a response with no waiting request, stops the observer.
  if (h.start.size() < 2 || !IsHTTP1(h.start[0]) || !ParseUint(h.start[1], 10, status) ||
      status < 100 || status > 999 || pending_.empty()) {
    return stop();
  }
  // A 1xx other than 101 leaves the request pending for its final response.
  if (status >= 100 && status < 200 && status != 101) return;  // an interim response
  status_ = static_cast<int>(status);
  const std::string& method = pending_.front().method;
  if (status == 101 || (method == "CONNECT" && status >= 200 && status < 300)) {
    // The connection now carries another protocol.
    finishResponse(now);
    return stop();
  }
  Body::Kind kind = Body::Kind::UntilClose;
  std::uint64_t length = 0;
  // HEAD replies and 204 or 304 responses carry no body, whatever their headers say.
  if (method == "HEAD" || status == 204 || status == 304) {
    kind = Body::Kind::None;
  } else if (!h.transferEncoding.empty()) {
    // A transfer coding without chunked last keeps the until-close framing.
    if (Chunked(h.transferEncoding)) kind = Body::Kind::Chunked;
  } else if (h.hasContentLength) {
    if (!ParseUint(h.contentLength, 10, length)) return stop();
    kind = Body::Kind::Length;
  }
  resp_.body.Reset(kind, length);
  resp_.inBody = !resp_.body.Done();
  // A response without a body is reported at once.
  if (!resp_.inBody) finishResponse(now);
}

// Pops the oldest pending request, so the Nth response pairs with the Nth request; status_ is the
// last final status parsed.
void HTTPObserver::finishResponse(Clock::time_point now) {
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  HTTPExchange ex{std::move(p.method), std::move(p.target), status_, p.start, now};
  // Without a sink the exchange is dropped.
  if (sink_) sink_(ex);
}

void HTTPObserver::Close(Clock::time_point now) {
  // Only an until-close body ends with the connection; a Length or chunked body cut short is not
  // reported.
  if (!stopped_ && resp_.inBody && resp_.body.GetKind() == Body::Kind::UntilClose &&
      !pending_.empty()) {
    resp_.inBody = false;
    finishResponse(now);
  }
  // Stopped after Close, so any later bytes are ignored.
  stop();
}

}  // namespace kav::cli
