/*
 * Checks that Base64Encode and Base64Decode round-trip every padding length and all 256 byte
 * values, and that decoding skips line breaks but reports other bad input with the offset of the
 * offending byte.
 */
#include "kube/base64.hpp"

#include <gtest/gtest.h>

namespace kav::kube {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 7; ++n) {
    // Lengths 0 to 7, each taken from the bytes ending at 249, cover every padding case at least
    // twice.
    std::string data = all.substr(250 - n, n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data) << n;
  }
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
  EXPECT_EQ(Base64Encode("kav"), "a2F2");
  EXPECT_EQ(Base64Encode("ka"), "a2E=");
  EXPECT_EQ(Base64Encode("k"), "aw==");
}

TEST(Base64, LineBreaksAreSkippedAndGarbageFails) {
  EXPECT_EQ(Base64Decode("a2F2\r\na2E=\n").value(), "kavka");
  struct Case {
    const char* text;
    const char* message;
  };
  // Input without its padding is refused outright, at byte 0.
  for (const auto& c : std::initializer_list<Case>{
           {"a2F!", "illegal base64 data at input byte 3"},
           {"a2E", "illegal base64 data at input byte 0"},
           {"a===", "illegal base64 data at input byte 1"},
           {"a2E=a2F2", "illegal base64 data at input byte 4"},
           {"a2 F2", "illegal base64 data at input byte 2"},
       }) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kav::kube
