/*
 * Converts between JSON text and nlohmann values following Go's encoding/json conventions. Marshal
 * writes compact JSON with its own string escaping. Unmarshal and DecodeFirst parse text and turn
 * parser exceptions into short messages. Find looks up object members with case folding. Reader
 * pulls typed fields from one object through chained Gets, keeps the first error and reports it
 * from Done.
 */
#include "base/json.hpp"

#include <limits>
#include <sstream>

#include "base/strings.hpp"

namespace kav::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  // C0 and C1 only begin overlong forms, so two-byte leads start at C2; bytes 80 to BF and
  // anything above F4 fall through and are rejected.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // F0 with a second byte below 90 would be overlong, and F4 above 8F would go past U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = Utf8Len(s, i);
    // Each invalid byte becomes one U+FFFD and scanning resumes at the next byte, so two bad bytes
    // give two replacements.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped because JavaScript treats them as line ends inside strings;
    // every other valid sequence is copied unchanged.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void Append(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // Floats use the library's own formatting, while integers above go through std::to_string.
    case Value::value_t::number_float: out += v.dump(); break;
    case Value::value_t::string: AppendString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        Append(out, e);
      }
      out += '}';
      break;
    }
    // Any other kind of value, such as binary or discarded, is written as null.
    default: out += "null"; break;
  }
}

// Turns the parser's exception text into a short message without its "[json.exception...]" tag.
Error ParseError(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // The text up to the first "] " is dropped only when it starts with the "[json" tag.
  if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json")) {
    what = what.substr(pos + 2);
  }
  if (what.find("unexpected end of input") != std::string::npos) {
    return Error("unexpected end of JSON input");
  }
  // The parser quotes the bytes it stopped at, which come from outside.
  return Error(EscapeControls(what));
}

bool OnlySpace(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

std::string Marshal(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

Result<std::optional<Value>> DecodeFirst(std::string_view text) {
  // Whitespace alone means no value at all: an empty optional, not an error.
  if (OnlySpace(text)) return std::optional<Value>{};
  std::istringstream in{std::string(text)};
  try {
    Value v;
    in >> v;
    return std::optional<Value>(std::move(v));
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseError(e));
  }
}

Result<Value> Unmarshal(std::string_view text) {
  // Empty or whitespace-only text fails with the end-of-input message without reaching the parser.
  if (OnlySpace(text)) return Fail(Error("unexpected end of JSON input"));
  try {
    // parse is strict, so anything other than whitespace after the value fails.
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseError(e));
  }
}

const Value* Find(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  // An exact key wins over a case-insensitive one in any order, and among several case-insensitive
  // matches the last one wins, so {"ID":5} looked up as "id" gives 5.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) {
      exact = &it.value();
    } else if (EqualFold(it.key(), name)) {
      folded = &it.value();
    }
  }
  return exact ? exact : folded;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

template <class T>
Result<T> ToInt(const Value& v, std::string_view what) {
  auto fail = [&] {
    // A number is shown by its text, so 300 into uint8 reads "cannot unmarshal number 300 into ...
    // of type uint8"; the type name comes from the sign and from sizeof times 8.
    std::string shown = v.is_number() ? v.dump() : std::string(TypeName(v));
    return Errorf("json: cannot unmarshal number {} into {} of type {}", shown, what,
                  std::is_signed_v<T> ? "int" + std::to_string(sizeof(T) * 8)
                                      : "uint" + std::to_string(sizeof(T) * 8));
  };
  // The parser keeps non-negative integers as unsigned and negative ones as signed, so both
  // branches check the value against T's range.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail();
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return fail();
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return fail();
    }
    return static_cast<T>(i);
  }
  // A float fails even when it is whole, such as 3.0, because only the two integer kinds pass.
  if (v.is_number()) return fail();
  return Errorf("json: cannot unmarshal {} into {} of type {}", TypeName(v), what,
                std::is_signed_v<T> ? "int" + std::to_string(sizeof(T) * 8)
                                    : "uint" + std::to_string(sizeof(T) * 8));
}

// The template is defined only in this file, so these are the only integer types that can use it.
template Result<std::int64_t> ToInt<std::int64_t>(const Value&, std::string_view);
template Result<std::int32_t> ToInt<std::int32_t>(const Value&, std::string_view);
template Result<std::uint64_t> ToInt<std::uint64_t>(const Value&, std::string_view);
template Result<std::uint32_t> ToInt<std::uint32_t>(const Value&, std::string_view);
template Result<std::uint16_t> ToInt<std::uint16_t>(const Value&, std::string_view);
template Result<std::uint8_t> ToInt<std::uint8_t>(const Value&, std::string_view);

// A null value leaves obj_ empty without an error, so every Get does nothing and Done succeeds;
// any other non-object sets the error at once.
Reader::Reader(const Value& v, std::string_view where) : where_(where) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(v), where));
  }
}

void Reader::typeError(std::string_view name, const Value& got, std::string_view want) {
  err_ = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(got),
                           where_, name, want));
}

// Returns null and leaves the caller's output untouched when an error is already recorded, there
// is no object, or the member is missing or null; a wrong type records an error that names the
// field.
const Value* Reader::member(std::string_view name, std::string_view want, bool (*ok)(const Value&)) {
  if (err_ || !obj_) return nullptr;
  const Value* m = Find(*obj_, name);
  if (!m || m->is_null()) return nullptr;
  if (!ok(*m)) {
    typeError(name, *m, want);
    return nullptr;
  }
  return m;
}

Reader& Reader::Get(std::string_view name, std::string& out) {
  if (auto* m = member(name, "string", [](const Value& v) { return v.is_string(); })) {
    out = m->get<std::string>();
  }
  return *this;
}

Reader& Reader::Get(std::string_view name, bool& out) {
  if (auto* m = member(name, "bool", [](const Value& v) { return v.is_boolean(); })) {
    out = m->get<bool>();
  }
  return *this;
}

template <class T>
Reader& Reader::getInt(std::string_view name, T& out, std::string_view type) {
  // Any number passes this first check; ToInt then rejects floats and values outside T, and its
  // error becomes the reader's error.
  if (auto* m = member(name, type, [](const Value& v) { return v.is_number(); })) {
    auto r = ToInt<T>(*m, fmt::format("field {}.{}", where_, name));
    if (r) {
      out = *r;
    } else {
      err_ = r.error();
    }
  }
  return *this;
}

Reader& Reader::Get(std::string_view name, std::int64_t& out) { return getInt(name, out, "int64"); }
Reader& Reader::Get(std::string_view name, std::int32_t& out) { return getInt(name, out, "int32"); }
Reader& Reader::Get(std::string_view name, std::uint64_t& out) { return getInt(name, out, "uint64"); }
Reader& Reader::Get(std::string_view name, std::uint32_t& out) { return getInt(name, out, "uint32"); }
Reader& Reader::Get(std::string_view name, std::uint16_t& out) { return getInt(name, out, "uint16"); }

Reader& Reader::Get(std::string_view name, std::vector<std::string>& out) {
  if (auto* m = member(name, "[]string", [](const Value& v) { return v.is_array(); })) {
    // Elements are gathered apart from out, so a non-string element leaves out unchanged, and a
    // null element becomes an empty string.
    std::vector<std::string> items;
    for (const auto& e : *m) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (!e.is_string()) {
        typeError(name, e, "string");
        return *this;
      } else {
        items.push_back(e.get<std::string>());
      }
    }
    out = std::move(items);
  }
  return *this;
}

Reader& Reader::Get(std::string_view name, std::map<std::string, std::string>& out) {
  if (auto* m = member(name, "map[string]string", [](const Value& v) { return v.is_object(); })) {
    // Entries go straight into out and merge with what it already holds, so entries set before a
    // bad element stay; a null value keeps an existing entry or adds an empty one.
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it.value().is_null()) {
        out[it.key()];
      } else if (!it.value().is_string()) {
        typeError(name, it.value(), "string");
        return *this;
      } else {
        out[it.key()] = it.value().get<std::string>();
      }
    }
  }
  return *this;
}

Result<void> Reader::Done() const {
  // member stops at the first recorded error, so the error reported here is always the first one
  // found.
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace kav::json
