/*
 * Checks that ParseDuration accepts signed, fractional, mixed-unit, leading-dot and micro-sign
 * duration texts, and that it rejects malformed ones with a message quoting the input.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace kav {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, GoForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"5s", 5s},
      {"1m30s", 90s},    {"1.5h", 90min},
      {"300ms", 300ms},  {"2us", 2us},
      {"2\u00b5s", 2us}, {"-1.5s", -1500ms},
      {"+10m", 10min},   {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {".5s", 500ms},    {"7ns", 7ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDuration, RejectsWhatGoRejects) {
  // One rule per entry: empty text, a number with no unit, a unit with no number, stray dots, a
  // space, an unknown unit, a lone sign, exponent notation, and a value too large for nanoseconds
  // in 64 bits.
  for (const char* text : {"", "5", "s", "1.s.", "5 s", "1d", "-", "1e3s", "3000000h"}) {
    auto d = ParseDuration(text);
    EXPECT_FALSE(d) << text;
    if (!d) {
      EXPECT_EQ(d.error().Message(), std::string("time: invalid duration \"") + text + "\"");
    }
  }
}

}  // namespace
}  // namespace kav
