/*
 * Reads HTTP/1.1 message heads from a Stream into a caller-owned buffer that keeps whatever was
 * read past the head, so the next call on the same buffer starts from those bytes. ReadHead grows
 * the buffer until the blank line appears and splits the header lines. ReadResponseHead adds
 * status-line parsing on top of it, and DrainBody discards a Content-Length body, taking the
 * buffered bytes first.
 */
#include "tunnel/transport/http_head.hpp"

#include <algorithm>
#include <charconv>

#include "base/strings.hpp"

namespace kav::tunnel::transport {
namespace {

// Checked before each read of up to 4096 bytes, so buf may grow to kMaxHead plus one chunk before
// the head is rejected.
constexpr std::size_t kMaxHead = 64 * 1024;

}  // namespace

// A linear scan in received order; an absent header and one with an empty value both give "".
std::string Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Head::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

asio::awaitable<Result<Head>> ReadHead(Stream& s, std::string& buf) {
  std::size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf.size() > kMaxHead) co_return Errorf("header too long");
    char chunk[4096];
    auto [ec, n] = co_await s.ReadSome(asio::buffer(chunk));
    if (ec) co_return Fail(IOError(ec));
    buf.append(chunk, n);
  }
  auto lines = Split(std::string_view(buf).substr(0, end), "\r\n");
  buf.erase(0, end + 4);
  Head h;
  h.startLine = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // The line is split at its first colon and both sides are trimmed: "Host: a:80" gives name
    // "Host" and value "a:80". Lines without a colon are skipped.
    h.headers.emplace_back(std::string(TrimSpace(std::string_view(lines[i]).substr(0, colon))),
                           std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  co_return h;
}

asio::awaitable<Result<Head>> ReadResponseHead(Stream& s, std::string& buf) {
  auto h = co_await ReadHead(s, buf);
  if (!h) co_return h;
  // "HTTP/1.1 407 Proxy Authentication Required"
  const auto& first = h->startLine;
  auto sp = first.find(' ');
  if (!first.starts_with("HTTP/") || sp == std::string::npos || first.size() < sp + 4) {
    co_return Errorf("malformed HTTP response {}", Quote(first));
  }
  auto code = std::string_view(first).substr(sp + 1, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), h->status);
  // All three characters must parse as the number and be followed by a space or the end of the
  // line: "HTTP/1.1 200" passes, "HTTP/1.1 2000 OK" fails.
  if (ec != std::errc{} || p != code.data() + 3 || (first.size() > sp + 4 && first[sp + 4] != ' ')) {
    co_return Errorf("malformed HTTP status code {}", Quote(code));
  }
  co_return h;
}

asio::awaitable<Result<>> DrainBody(Stream& s, const Head& head, std::string& buf) {
  auto cl = head.Get("Content-Length");
  if (cl.empty()) co_return Result<>{};
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc{} || p != cl.data() + cl.size()) co_return Errorf("bad Content-Length {}", Quote(cl));
  // The buffered bytes cover the body, so only those n are dropped and the rest stays for the next
  // read.
  if (buf.size() >= n) {
    buf.erase(0, n);
    co_return Result<>{};
  }
  n -= buf.size();
  buf.clear();
  // Each read asks for at most the bytes still owed, so nothing past the body is taken from the
  // stream; 100000 bytes owed are read in pieces of at most 65536.
  std::vector<char> sink(std::min<std::size_t>(n, 64 * 1024));
  while (n > 0) {
    auto [rec, got] = co_await s.ReadSome(asio::buffer(sink.data(), std::min(n, sink.size())));
    if (rec) co_return Fail(IOError(rec));
    n -= got;
  }
  co_return Result<>{};
}

asio::awaitable<ErrorCode> ReadFull(Stream& s, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(p + done, buf.size() - done));
    if (ec) co_return ec;
    done += n;
  }
  co_return ErrorCode{};
}

}  // namespace kav::tunnel::transport
