#pragma once
// A bandwidth limit written with a unit ("10MB", "0.5KB"), in bytes per second.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kav::tunnel::config {

class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;

  /// Parses text (surrounding white space trimmed): a decimal number followed by
  /// "MB" (x 1048576) or "KB" (x 1024), truncated towards zero. Empty text changes
  /// nothing. Another unit fails with "unit not support"; a bad number with the
  /// number parser's error. A failure leaves the previous value.
  Result<void> UnmarshalString(std::string_view text);

  /// The text as written (trimmed); empty when no limit was set.
  const std::string& String() const { return s_; }
  /// Bytes per second; 0 or less means no limit.
  std::int64_t Bytes() const { return i_; }
  /// Same byte value.
  bool Equal(const BandwidthQuantity& other) const { return i_ == other.i_; }

  /// JSON form: the text in double quotes.
  json::Value ToJSON() const { return json::Value(s_); }
  /// From a JSON string (through UnmarshalString); null changes nothing.
  Result<void> FromJSON(const json::Value& v);

  /// Field-by-field comparison (text and value).
  bool operator==(const BandwidthQuantity&) const = default;

 private:
  std::string s_;
  std::int64_t i_ = 0;
};

/// Equal for quantities that may be absent: two absent ones are equal, one absent
/// one is not, otherwise the byte values decide.
bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b);

/// A quantity parsed from text.
Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text);

}  // namespace kav::tunnel::config
