/*
 * Tests a Content-Type value against one case-insensitive regular expression, compiled on the
 * first call and reused after that.
 */
#include "http/media_type.hpp"

#include <regex>
#include <string>

namespace kav::http {

bool IsJSONType(std::string_view content_type) {
  static const std::regex kJSON(R"((application|text)/(json|.*\+json|json-.*)(;|$))",
                                std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(content_type.begin(), content_type.end(), kJSON);
}

}  // namespace kav::http
