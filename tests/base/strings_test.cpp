/*
 * Checks that EscapeControls turns control characters (C0, DEL and the two-byte C1 range) into
 * visible escapes, keeps valid UTF-8, and escapes each invalid byte as \xNN. It also checks that
 * Quote wraps text in quotes using the same escapes.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace kav {
namespace {

// What a server could send to take over a terminal or forge output, and what is shown.
TEST(EscapeControls, ControlsBecomeVisibleAndUTF8Stays) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"größe 名前 ⚠️ emoji 😀", "größe 名前 ⚠️ emoji 😀"},
      {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b"
       "31m C1 CSI, \xc2\x85 NEL",
       "\\u009b31m C1 CSI, \\u0085 NEL"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
      {"bad \xff\xfe bytes, lone \x9b", "bad \\xff\\xfe bytes, lone \\x9b"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80",
       "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("web"), "\"web\"");
  // Unlike EscapeControls, Quote also escapes the double quote and the backslash.
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\x1b[1m\n"), "\"\\x1b[1m\\n\"");
  EXPECT_EQ(Quote("\xc2\x9b größe \xff"), "\"\\u009b größe \\xff\"");
}

}  // namespace
}  // namespace kav
