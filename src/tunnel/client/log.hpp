#pragma once
// The engine's levelled console logger and the Logger handle every engine object logs through.
//
// One engine-wide logger (configured by InitLog) writes each line with a single write under
// its lock, so lines of different tasks never mix: a 20-character local time header, the
// level's colour (when on), the level tag, "[file:line] " of the log statement, the handle's
// prefixes ("[" prefix "] " each), the message and the colour reset.
//
// Messages use fmt's "{}" placeholders; a message without arguments is written unchanged.
// Thread safety: every function here may be called from any thread; a Logger handle's
// prefixes are guarded by its own lock.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kav::tunnel::client {

enum class LogLevel : int {
  Emergency = 0,
  Alert = 1,
  Critical = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Informational = 6,
  Debug = 7,
  Trace = 8,
};

/// Sets up the engine-wide logger. Level words: "error" 3, "info" 6, "debug" 7, "trace" 8,
/// anything else (including "warn") 4. Way "console" writes to standard output, coloured
/// unless disableLogColor or a non-empty NO_COLOR in the environment; any other way appends
/// to logFile (maxDays is kept for a rotating writer; lines are appended to the one file).
void InitLog(std::string_view logWay, std::string_view logFile, std::string_view logLevel,
             std::int64_t maxDays, bool disableLogColor);

/// The level word's number as InitLog reads it.
LogLevel ParseLogLevel(std::string_view word);

/// Sends every later line to sink (one call per whole line, under the logger's lock) in place
/// of the configured output; an empty function restores it. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

/// Whether a line of this level is written under the current configuration.
bool LogEnabled(LogLevel level);

/// Writes one line: header, colour, tag, position, prefix text, message, reset, line feed.
void WriteLogLine(LogLevel level, const std::source_location& where, std::string_view prefixText,
                  std::string_view message);

/// Compact text of a duration: "0s", "500ms", "1.5s", "4s", "1m4s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

/// A compile-time checked format string that also records where the log statement is.
template <class... Args>
struct LogFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

/// Without arguments the text is written as it stands, so it is not checked as a format.
template <>
struct LogFormat<> {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

/// A logging handle: a list of prefixes over the engine-wide logger. Copies share their
/// prefixes (the service's handle is shared by its control sessions, so a new run ID shows
/// on all of them); Spawn makes an independent copy.
class Logger {
 public:
  /// A new handle without prefixes.
  Logger();

  Logger& AppendPrefix(std::string_view prefix);
  Logger& ResetPrefixes();
  /// An independent handle with the same prefixes.
  Logger Spawn() const;
  /// "[" prefix "] " for every prefix, in order.
  std::string PrefixText() const;
  std::vector<std::string> Prefixes() const;

  template <class... Args>
  void Error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(LogLevel::Error, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(LogLevel::Warning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(LogLevel::Informational, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(LogLevel::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Trace(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(LogLevel::Trace, f, std::forward<Args>(args)...);
  }

 private:
  struct State;

  template <class... Args>
  void log(LogLevel level, const LogFormat<std::type_identity_t<Args>...>& f,
           Args&&... args) const {
    if (!LogEnabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      WriteLogLine(level, f.where, PrefixText(), f.text);
    } else {
      WriteLogLine(level, f.where, PrefixText(), fmt::format(f.text, std::forward<Args>(args)...));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kav::tunnel::client
