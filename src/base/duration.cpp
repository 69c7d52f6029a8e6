/*
 * Parses Go-style duration text by adding up number-unit pairs as long double nanoseconds, then
 * truncating the sum to a signed 64-bit count.
 */
#include "base/duration.hpp"

#include <cstdint>

#include "base/strings.hpp"

namespace kav {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [text] { return Errorf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may leave out its unit; "-0" and "+0" also reach this line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        value += (s[i++] - '0') * scale, scale /= 10, digits = true;
    }
    if (!digits) return invalid();
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      ns = 1e3L;
    else if (unit == "ms")
      ns = 1e6L;
    else if (unit == "s")
      ns = 1e9L;
    else if (unit == "m")
      ns = 60e9L;
    else if (unit == "h")
      ns = 3600e9L;
    else
      return invalid();
    total += value * ns;
    // The cap stays below the largest int64 (about 9.22e18), so the cast at the end cannot
    // overflow.
    if (total > 9.2e18L) return invalid();
    s.remove_prefix(u);
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

}  // namespace kav
