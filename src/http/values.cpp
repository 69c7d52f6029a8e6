/*
 * Percent-encodes path segments and form values byte by byte, and keeps form fields in a sorted
 * map from names to value lists, which Encode joins into one query string.
 */
#include "http/values.hpp"

namespace kav::http {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || std::string_view("!$&'()*,:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      // A byte such as '/' (0x2F) becomes '%2F': the high nibble first, then the low one.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Values::Values(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

void Values::Add(std::string name, std::string value) {
  // operator[] creates an empty list for a new name, so Add appends values in the order they come.
  fields_[std::move(name)].push_back(std::move(value));
}

void Values::Set(std::string name, std::string value) {
  // Every earlier value of the name is replaced by this one alone.
  fields_[std::move(name)] = {std::move(value)};
}

std::string Values::Get(const std::string& name) const {
  auto it = fields_.find(name);
  return (it == fields_.end() || it->second.empty()) ? std::string() : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : fields_) {
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      // '&' goes before every pair but the first, so a Values with no fields encodes to an empty
      // string.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace kav::http
