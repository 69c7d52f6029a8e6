#pragma once
// Form and query encoding (application/x-www-form-urlencoded) and path segments.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kav::http {

/// Escapes text for a form field or query value: letters, digits and "-_.~" stay,
/// a blank becomes "+", every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

/// Escapes text as one segment of a URL path: letters, digits, "-._~" and "!$&'()*,:=@"
/// stay, every other byte becomes "%XX" (upper-case hex), "/", "?", "#", "%", ";", "+" and
/// blanks included, so the text can neither end its segment, nor start the query or a
/// fragment, nor be taken for a path parameter. The segments "." and ".." stay as they
/// are: servers remove them from a path, so callers refuse them.
std::string PathEscape(std::string_view s);

/// Form fields. Encode() lists the names in byte order, the values of one name in the
/// order they were added: "a=1&b=x+y&email=me%40example.org".
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<std::string, std::string>> fields);

  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  /// The first value of name, or "".
  std::string Get(const std::string& name) const;
  bool Empty() const { return fields_.empty(); }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

}  // namespace kav::http
