#pragma once
// JSON with the rules of the platform's stored files and wire bodies.
//
// Writing: compact, members in insertion order (build objects field by field in
// declaration order; insert map entries from a std::map so keys come out sorted by
// bytes), "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// as \ufffd.
// Reading: a member matches a field by exact name or, failing that, ignoring ASCII
// case (the last matching member in document order wins); unknown members are
// ignored; null leaves the field as it was; a wrong JSON type or an integer out of
// range fails the whole decode.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kav::json {

/// Object members keep insertion order.
using Value = nlohmann::ordered_json;

/// Compact encoding with the escapes above.
std::string Marshal(const Value& v);

/// Decodes the first JSON value of text and ignores whatever follows it.
/// Returns std::nullopt when text holds only white space.
Result<std::optional<Value>> DecodeFirst(std::string_view text);

/// Decodes text that must hold exactly one JSON value (white space around it allowed).
Result<Value> Unmarshal(std::string_view text);

/// The member of obj that matches name (exact first, then ASCII case-insensitively;
/// the last match in document order wins), or nullptr. obj must be an object.
const Value* Find(const Value& obj, std::string_view name);

/// The JSON type name used in messages ("string", "number", "object", ...).
std::string_view TypeName(const Value& v);

/// Binds the members of one object to fields. Every Get leaves its field as it
/// is when the member is missing or null; the first violation is kept and
/// reported by Done(). `where` names the record in messages.
class Reader {
 public:
  Reader(const Value& v, std::string_view where);

  Reader& Get(std::string_view name, std::string& out);
  Reader& Get(std::string_view name, bool& out);
  Reader& Get(std::string_view name, std::int64_t& out);
  Reader& Get(std::string_view name, std::int32_t& out);
  Reader& Get(std::string_view name, std::uint64_t& out);
  Reader& Get(std::string_view name, std::uint32_t& out);
  Reader& Get(std::string_view name, std::uint16_t& out);
  Reader& Get(std::string_view name, std::vector<std::string>& out);
  Reader& Get(std::string_view name, std::map<std::string, std::string>& out);
  /// A nested value handed to fn when present and not null; fn returns an error.
  template <class Fn>
  Reader& Nested(std::string_view name, Fn&& fn) {
    if (!err_ && obj_) {
      if (const Value* m = Find(*obj_, name); m && !m->is_null()) {
        if (auto r = fn(*m); !r) err_ = r.error();
      }
    }
    return *this;
  }
  /// An array member: fn(element) for each element in order, when present and not
  /// null; another JSON type fails with `type` named in the message.
  template <class Fn>
  Reader& Array(std::string_view name, std::string_view type, Fn&& fn) {
    if (const Value* m = member(name, type, [](const Value& v) { return v.is_array(); })) {
      for (const auto& e : *m) {
        if (auto r = fn(e); !r) {
          err_ = r.error();
          break;
        }
      }
    }
    return *this;
  }
  /// An object member read as a map: fn(key, value) for each member in document
  /// order, when present and not null; another JSON type fails with `type` named.
  template <class Fn>
  Reader& Members(std::string_view name, std::string_view type, Fn&& fn) {
    if (const Value* m = member(name, type, [](const Value& v) { return v.is_object(); })) {
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (auto r = fn(it.key(), it.value()); !r) {
          err_ = r.error();
          break;
        }
      }
    }
    return *this;
  }
  /// True when the object has the member (exact or case-insensitive), even as null.
  bool Has(std::string_view name) const { return obj_ && Find(*obj_, name); }
  /// The object itself (for records whose embedded fields read from the same object).
  const Value* Object() const { return obj_; }
  Result<void> Done() const;

 private:
  const Value* member(std::string_view name, std::string_view want, bool (*ok)(const Value&));
  template <class T>
  Reader& getInt(std::string_view name, T& out, std::string_view type);
  void typeError(std::string_view name, const Value& got, std::string_view want);

  const Value* obj_ = nullptr;
  std::string where_;
  std::optional<Error> err_;
};

/// Reads an integer of type T from a JSON number, failing on fractions and range.
template <class T>
Result<T> ToInt(const Value& v, std::string_view what);

}  // namespace kav::json
