/*
 * Parses bandwidth limits such as "10MB" into bytes per second. The unit suffix picks the
 * multiplier, and the number before it goes through a strict float parser. The product is then
 * truncated into an int64 that saturates instead of overflowing.
 */
#include "tunnel/config/bandwidth.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.hpp"

namespace kav::tunnel::config {

namespace {

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  // A single leading plus is skipped because from_chars rejects it; "+-1" and "++1" keep theirs so
  // they still fail.
  if (s.starts_with('+') && !(s.size() > 1 && (s[1] == '-' || s[1] == '+'))) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range is reported only when the whole text was consumed; with trailing characters the
  // next check reports invalid syntax instead.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    return Errorf("parse number {}: value out of range", Quote(text));
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Errorf("parse number {}: invalid syntax", Quote(text));
  }
  return v;
}

// Truncates towards zero; values beyond the range of int64 saturate (no undefined
// conversion), NaN gives 0 (no limit).
std::int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<void> BandwidthQuantity::UnmarshalString(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  double unit = 0;
  if (text.ends_with("MB")) {
    unit = 1048576;
  } else if (text.ends_with("KB")) {
    unit = 1024;
  } else {
    return Fail(Error("unit not support"));
  }
  // Only the two unit letters are cut off, so a space between number and unit, as in "10 MB",
  // leaves "10 " and fails as invalid syntax.
  auto f = ParseFloat(text.substr(0, text.size() - 2));
  if (!f) return Fail(f.error());
  s_ = std::string(text);
  // Example: "1.5KB" gives 1.5 * 1024 = 1536, and "0.1KB" gives 102.4, stored as 102.
  i_ = Truncate(*f * unit);
  return {};
}

Result<void> BandwidthQuantity::FromJSON(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Errorf("json: cannot unmarshal {} into value of type BandwidthQuantity", json::TypeName(v));
  }
  return UnmarshalString(v.get_ref<const std::string&>());
}

bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b) {
  if (!a || !b) return a == b;
  return a->Equal(*b);
}

Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text) {
  BandwidthQuantity q;
  if (auto r = q.UnmarshalString(text); !r) return Fail(r.error());
  return q;
}

}  // namespace kav::tunnel::config
