/*
 * Implements the engine-wide logger. One Output, never freed, holds the descriptor, the colour
 * flag and an optional test sink under a mutex, while the level lives in an atomic so LogEnabled
 * takes no lock. Logger handles keep their prefix list and its rendered text in a State that
 * copies share. Each statement formats its message first, and WriteLogLine then assembles the
 * whole line and writes it while holding the output lock. FormatDuration renders nanosecond counts
 * in ns, µs, ms, or h/m/s form.
 */
#include "tunnel/client/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kav::tunnel::client {
namespace {

struct LevelStyle {
  const char* tag;
  const char* colour;
};

// Indexed by LogLevel value, so the nine entries must follow the enum's order from 0 to 8; colour
// is the parameter of an ANSI escape sequence.
constexpr LevelStyle kStyles[] = {
    {"[M] ", "1;37"}, {"[A] ", "1;36"}, {"[C] ", "1;35"}, {"[E] ", "1;31"}, {"[W] ", "1;33"},
    {"[N] ", "1;32"}, {"[I] ", "1;34"}, {"[D] ", "1;34"}, {"[T] ", "1;34"},
};

// The engine-wide logger. The level is read without the lock on every statement.
struct Output {
  std::mutex mu;
  int fd = STDOUT_FILENO;
  bool ownsFd = false;
  bool colour = true;
  std::function<void(std::string_view)> sink;
};

// Lower numbers are more severe, and a line is written when its level is at or below this value,
// so the Warning default lets levels 0 through 4 through.
std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};

Output& output() {
  static Output* out = new Output;  // never destroyed: tasks may log during exit
  return *out;
}

void writeAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the loop continues from where it stopped and retries
  // after EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log output
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Fraction digits of v (in units of 10^-prec) with trailing zeros dropped: "1.5", "4".
std::string fixed(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // frac is below scale, so digits never has more than prec characters, and the leading zeros
    // restore the place value: v 1005 with prec 3 gives frac 5, then "005", then "1.005".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

LogLevel ParseLogLevel(std::string_view word) {
  if (word == "error") return LogLevel::Error;
  if (word == "info") return LogLevel::Informational;
  if (word == "debug") return LogLevel::Debug;
  if (word == "trace") return LogLevel::Trace;
  return LogLevel::Warning;
}

void InitLog(std::string_view logWay, std::string_view logFile, std::string_view logLevel,
             std::int64_t /*maxDays*/, bool disableLogColor) {
  Output& out = output();
  std::lock_guard lock(out.mu);
  // On a repeated call, a file opened by the previous call is closed before the descriptor is
  // replaced.
  if (out.ownsFd) ::close(out.fd);
  out.fd = STDOUT_FILENO;
  out.ownsFd = false;
  // NO_COLOR: the common convention by which users turn colour off everywhere at once.
  const char* noColor = std::getenv("NO_COLOR");
  out.colour = !disableLogColor && !(noColor && *noColor);
  if (logWay != "console") {
    std::string path(logFile);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // If the file cannot be opened, output stays on standard output, still without colour.
    if (fd >= 0) {
      out.fd = fd;
      out.ownsFd = true;
    }
    out.colour = false;  // colour codes belong to terminals, not files
  }
  // The level is stored atomically, so other threads' LogEnabled checks see it without the lock.
  gLevel.store(static_cast<int>(ParseLogLevel(logLevel)));
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  Output& out = output();
  std::lock_guard lock(out.mu);
  out.sink = std::move(sink);
}

bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= gLevel.load(); }

void WriteLogLine(LogLevel level, const std::source_location& where, std::string_view prefixText,
                  std::string_view message) {
  int idx = static_cast<int>(level);
  // An out-of-range level is styled as Trace instead of indexing past kStyles.
  if (idx < 0 || idx > static_cast<int>(LogLevel::Trace)) idx = static_cast<int>(LogLevel::Trace);
  const LevelStyle& style = kStyles[idx];

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm rather than a shared buffer, so concurrent callers do not
  // interfere.
  localtime_r(&now, &tm);
  std::string_view file = where.file_name() ? baseName(where.file_name()) : std::string_view{};
  unsigned line = where.line();
  if (file.empty()) {
    file = "???";
    line = 0;
  }

  Output& out = output();
  std::lock_guard lock(out.mu);
  bool colour = out.colour;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (colour) fmt::format_to(std::back_inserter(buf), "\x1b[{}m", style.colour);
  fmt::format_to(std::back_inserter(buf), "{}[{}:{}] {}{}", style.tag, file, line, prefixText,
                 message);
  if (colour) fmt::format_to(std::back_inserter(buf), "\x1b[0m");
  buf.push_back('\n');
  std::string_view text(buf.data(), buf.size());
  // A sink set by SetLogSink takes the line in place of the descriptor.
  if (out.sink) {
    out.sink(text);
  } else {
    writeAll(out.fd, text);
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  std::uint64_t u =
      n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixed(u, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  // The seconds within the minute keep their fraction: 64.5s gives 64500000000 % 60000000000 =
  // 4500000000, then "4.5s", and with one minute the result is "1m4.5s".
  std::string s = fixed(u % 60000000000ULL, 9) + "s";
  std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  // With hours present the minutes are always shown, so 3600s gives "1h0m0s".
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + s;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + s;
  return sign + s;
}

struct Logger::State {
  mutable std::mutex mu;
  std::vector<std::string> prefixes;
  std::string text;
};

// Each new handle gets its own State; copying a Logger shares it.
Logger::Logger() : state_(std::make_shared<State>()) {}

Logger& Logger::AppendPrefix(std::string_view prefix) {
  std::lock_guard lock(state_->mu);
  state_->prefixes.emplace_back(prefix);
  // The rendered text is kept alongside the list, so each log statement copies one string instead
  // of formatting every prefix.
  state_->text += fmt::format("[{}] ", prefix);
  return *this;
}

Logger& Logger::ResetPrefixes() {
  std::lock_guard lock(state_->mu);
  state_->prefixes.clear();
  state_->text.clear();
  return *this;
}

Logger Logger::Spawn() const {
  Logger copy;
  // Only the source is locked; copy is new and not yet shared.
  std::lock_guard lock(state_->mu);
  copy.state_->prefixes = state_->prefixes;
  copy.state_->text = state_->text;
  return copy;
}

std::string Logger::PrefixText() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

std::vector<std::string> Logger::Prefixes() const {
  std::lock_guard lock(state_->mu);
  return state_->prefixes;
}

}  // namespace kav::tunnel::client
