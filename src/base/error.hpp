#pragma once
// Errors are values: every fallible operation returns Result<T>. Only the entry point prints.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kav {

/// An error message plus an optional kind that callers may test by identity
/// ("unauthorized", "not-found", ...). Wrapping keeps the kind of the cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}

  const std::string& Message() const { return message_; }
  const std::string& Kind() const { return kind_; }
  /// True when this error, or the error it wraps, has the given kind.
  bool Is(std::string_view kind) const { return !kind.empty() && kind_ == kind; }

 private:
  std::string message_;
  std::string kind_;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// A failed Result holding a formatted message.
template <class... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

/// "step: cause", keeping the cause's kind testable.
inline Error Wrap(std::string_view step, const Error& cause) {
  return Error(fmt::format("{}: {}", step, cause.Message()), cause.Kind());
}
inline std::unexpected<Error> WrapFail(std::string_view step, const Error& cause) {
  return std::unexpected(Wrap(step, cause));
}

/// The operating system's text for an errno value, first letter lower case
/// ("no such file or directory").
std::string ErrnoText(int err);

/// "op path: <errno text>", the form used for failed file operations.
Error SysError(std::string_view op, std::string_view path, int err = errno);

}  // namespace kav

template <>
struct fmt::formatter<kav::Error> : fmt::formatter<std::string_view> {
  auto format(const kav::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
