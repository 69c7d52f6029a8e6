/*
 * Parses and rebuilds the head of an HTTP/1.x request held in a byte buffer. ParseRequestHead
 * finds the blank line that ends the head, splits the lines, and checks the request line and each
 * field against the token and field-value character rules. It returns the fields in arrival order.
 * HttpRequestHead then looks fields up by case-insensitive name, edits them, and Serialize writes
 * them back with CRLF endings. HostOnly and SimpleResponse are standalone helpers, for routing by
 * Host and for short replies that close the connection.
 */
#include "sandbox/http_head.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kav::sandbox {
namespace {

// These are the token characters of the HTTP grammar: letters, digits and these fifteen marks.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty method or field name is not a token.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Field values may hold visible characters, blanks and tabs, and obs-text; no controls.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    // Rejects C0 controls except tab, and DEL. Bytes 0x80 and above pass as obs-text, which is why
    // the loop reads unsigned char.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string_view HttpRequestHead::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    // Linear scan; when a name repeats, the first field wins.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpRequestHead::Has(std::string_view name) const {
  return std::any_of(Fields.begin(), Fields.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

bool HttpRequestHead::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : Fields) {
    if (!EqualFold(k, name)) continue;
    // Every field of that name is searched, and each comma-separated element is trimmed before
    // comparing. So "Connection: keep-alive, Upgrade" matches the token "upgrade".
    for (const auto& part : Split(v, ",")) {
      if (EqualFold(TrimSpace(part), token)) return true;
    }
  }
  return false;
}

void HttpRequestHead::Set(std::string_view name, std::string value) {
  // Deleting and then appending moves the field to the end of Fields, so Serialize emits it last.
  Del(name);
  Fields.emplace_back(std::string(name), std::move(value));
}

void HttpRequestHead::Del(std::string_view name) {
  std::erase_if(Fields, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string HttpRequestHead::Serialize() const {
  std::string out = Method + " " + Target + " " + Version + "\r\n";
  for (const auto& [k, v] : Fields) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Result<std::optional<HttpRequestHead>> ParseRequestHead(std::string_view data,
                                                        std::size_t* headSize) {
  // The head ends at the first empty line; lines end with CRLF (a bare LF is tolerated).
  std::size_t end = std::string_view::npos, size = 0;
  // Each newline is checked for a blank line right after it, either "\n\n" or "\n\r\n". end is the
  // offset just past the last header line, where line splitting stops; size also covers the blank
  // line. Example: in "GET / HTTP/1.1\r\n\r\n" the first \n is at 15, giving end 16 and size 18.
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      end = i + 1;
      size = i + 2;
      break;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      end = i + 1;
      size = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    // With no end found, a buffer that has already reached the limit is refused. Below the limit,
    // nullopt tells the caller to read more.
    if (data.size() >= kMaxHeadSize) return Errorf("request head too large");
    return std::nullopt;
  }
  // A head that is complete may still end past the limit.
  if (size > kMaxHeadSize) return Errorf("request head too large");

  std::vector<std::string_view> lines;
  // Every line before end finishes with a newline, so nl is always found here. A trailing CR is
  // removed so that bare-LF lines parse the same way.
  for (std::size_t pos = 0; pos < end;) {
    std::size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  if (lines.empty()) return Errorf("malformed request line");

  HttpRequestHead head;
  // The request line must split into exactly three parts: a token method, a non-empty target, and
  // a version that starts with "HTTP/1.".
  auto parts = Split(lines[0], " ");
  if (parts.size() != 3 || !IsToken(parts[0]) || parts[1].empty() ||
      !HasPrefix(parts[2], "HTTP/1.")) {
    return Errorf("malformed request line");
  }
  head.Method = parts[0];
  head.Target = parts[1];
  head.Version = parts[2];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // The name must be a token running right up to the colon, so "Host : x" fails. A line starting
    // with whitespace also fails. The value is trimmed of surrounding blanks.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Errorf("malformed header field");
    }
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (!IsFieldValue(value)) return Errorf("malformed header field");
    head.Fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // headSize is written only on success, so the caller can skip exactly that many bytes and
  // forward the rest untouched.
  if (headSize != nullptr) *headSize = size;
  return head;
}

std::string HostOnly(std::string_view hostField) {
  std::string_view h = TrimSpace(hostField);
  // For a bracketed IPv6 host, this takes what is inside the brackets, or everything after "["
  // when no "]" follows. Otherwise, text after the last colon is treated as a port and dropped.
  // Example: "Example.COM.:8080" gives "example.com".
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ToLower(h);
}

std::string SimpleResponse(int status, std::string_view reason, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
  // Content-Length counts the body's bytes. Extra fields come before "Connection: close" and the
  // blank line.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace kav::sandbox
