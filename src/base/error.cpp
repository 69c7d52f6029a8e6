/*
 * Formats errno text and builds file-operation errors, giving ENOENT the kind "not-exist" and any
 * other errno an empty kind.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace kav {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only a capital that is followed by a lowercase letter is lowered, so a leading all-caps word
  // keeps its case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string kind;
  if (err == ENOENT) kind = "not-exist";
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind);
}

}  // namespace kav
