/*
 * Checks the engine-wide logger's line format: a 20-character "YYYY/MM/DD HH:MM:SS " header, then
 * the level tag at column 20 (behind an ANSI colour code when colour is on), the source position,
 * the bracketed prefixes and the text. The tests also cover level filtering, NO_COLOR, prefix
 * sharing between copies, FormatDuration's compact form and whole lines from concurrent writers.
 * LogCapture swaps the logger's sink for a vector for one test and restores the console at warn
 * afterwards. Only one capture can be active at a time, because each one replaces the sink.
 */
#include "tunnel/client/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/env.hpp"

namespace kav::tunnel::client {
namespace {

using namespace std::chrono_literals;

// Captures the engine-wide logger's lines for one test.
class LogCapture {
 public:
  // Sets the level first, so the sink only ever receives lines that the level lets through.
  LogCapture(std::string_view level, bool disableColor) {
    InitLog("console", "console", level, 3, disableColor);
    SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Removes the sink before reconfiguring, so later tests start from the console at warn.
  ~LogCapture() {
    SetLogSink({});
    InitLog("console", "console", "warn", 3, false);
  }
  std::vector<std::string> lines;
};

TEST(LogTest, WarningLineWithColourPositionAndPrefixes) {
  LogCapture cap("warn", false);
  Logger xl;
  xl.AppendPrefix("3f2a").AppendPrefix("web");
  // The position in the line is that of the call, which starts on the next source line.
  int line = __LINE__ + 1;
  xl.Warn("reconnect to server error: {}, wait {} for another retry", "refused",
          FormatDuration(20s));
  ASSERT_EQ(cap.lines.size(), 1u);
  std::regex want(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \x1b\[1;33m\[W\] \[log_test\.cpp:)" +
      std::to_string(line) +
      R"(\] \[3f2a\] \[web\] reconnect to server error: refused, wait 20s for another retry\x1b\[0m\n$)");
  EXPECT_TRUE(std::regex_match(cap.lines[0], want)) << cap.lines[0];
  // The date "YYYY/MM/DD" ends at index 10, and the header's closing space at 19 is followed by
  // the escape at 20 when coloured.
  EXPECT_EQ(cap.lines[0].find(' '), 10u);  // the date part of the 20-character header
  EXPECT_EQ(cap.lines[0].substr(19, 2), " \x1b");
}

TEST(LogTest, NoColourWhenDisabledAndMessagesWithoutArgumentsUnchanged) {
  LogCapture cap("trace", true);
  Logger xl;
  // With no arguments nothing is formatted, so the braces and the percent sign stay literal.
  xl.Error("100% {done}");  // no arguments: written as it stands
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].find('\x1b'), std::string::npos);
  EXPECT_TRUE(cap.lines[0].ends_with("] 100% {done}\n")) << cap.lines[0];
  EXPECT_EQ(cap.lines[0].substr(20, 4), "[E] ");
}

TEST(LogTest, NonEmptyNoColorTurnsColourOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool coloured;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"no", false}};
  for (const auto& c : cases) {
    kav::testing::ScopedEnv env("NO_COLOR", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    LogCapture cap("warn", false);
    Logger().Warn("hello");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].find('\x1b') != std::string::npos, c.coloured) << (c.value ? c.value : "unset");
  }
}

TEST(LogTest, LevelWordsFilterLines) {
  struct Case {
    const char* word;
    std::vector<std::string> tags;
  };
  for (const Case& c : std::vector<Case>{
           {"error", {"[E] "}},
           {"warn", {"[E] ", "[W] "}},
           {"nonsense", {"[E] ", "[W] "}},
           {"info", {"[E] ", "[W] ", "[I] "}},
           {"debug", {"[E] ", "[W] ", "[I] ", "[D] "}},
           {"trace", {"[E] ", "[W] ", "[I] ", "[D] ", "[T] "}},
       }) {
    LogCapture cap(c.word, true);
    Logger xl;
    xl.Error("e");
    xl.Warn("w");
    xl.Info("i");
    xl.Debug("d");
    xl.Trace("t");
    std::vector<std::string> tags;
    // Colour is off here, so the four-character tag always sits at column 20.
    for (auto& l : cap.lines) tags.push_back(l.substr(20, 4));
    EXPECT_EQ(tags, c.tags) << c.word;
  }
}

TEST(LogTest, ColourCodePerLevel) {
  LogCapture cap("trace", false);
  Logger xl;
  xl.Error("x");
  xl.Warn("x");
  xl.Info("x");
  xl.Debug("x");
  xl.Trace("x");
  std::vector<std::string> want = {"\x1b[1;31m[E] ", "\x1b[1;33m[W] ", "\x1b[1;34m[I] ",
                                   "\x1b[1;34m[D] ", "\x1b[1;34m[T] "};
  ASSERT_EQ(cap.lines.size(), want.size());
  // Eleven characters cover the seven-character escape sequence plus the four-character tag.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cap.lines[i].substr(20, 11), want[i]);
}

TEST(LogTest, PrefixesSharedByCopiesAndIndependentAfterSpawn) {
  Logger service;
  service.AppendPrefix("old");
  // The copy shares one prefix list, so the later ResetPrefixes shows through it. Spawn instead
  // takes a separate copy of the prefixes as they stand at that point.
  Logger session = service;                            // shares
  Logger proxy = service.Spawn().AppendPrefix("web");  // independent
  service.ResetPrefixes().AppendPrefix("new");
  EXPECT_EQ(session.PrefixText(), "[new] ");
  EXPECT_EQ(proxy.PrefixText(), "[old] [web] ");
  // An empty prefix still gets its brackets and trailing space.
  EXPECT_EQ(Logger().AppendPrefix("").PrefixText(), "[] ");
}

TEST(LogTest, DurationsInCompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {0s, "0s"},
           {1s, "1s"},
           {20s, "20s"},
           {64s, "1m4s"},
           {3600s, "1h0m0s"},
           {1500ms, "1.5s"},
           {std::chrono::nanoseconds(1034567891), "1.034567891s"},
           {450ms, "450ms"},
           {1500us, "1.5ms"},
           {12ns, "12ns"},
           {-2s, "-2s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Lines of concurrent tasks never mix: each is one write under the lock.
TEST(LogTest, ConcurrentLinesStayWhole) {
  auto path =
      std::filesystem::temp_directory_path() / ("kav-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  InitLog("file", path.string(), "info", 3, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Logger xl;
      xl.AppendPrefix(fmt::format("task{}", t));
      for (int i = 0; i < 500; ++i) xl.Info("line {} of {}", i, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // The logger leaves the file before it is read back.
  InitLog("console", "console", "warn", 3, false);
  std::ifstream in(path);
  std::regex want(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[I\] \[log_test\.cpp:\d+\] \[task\d\] line \d+ of x{200}$)");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, want)) << line;
  }
  // 4 threads times 500 lines gives 2000 whole lines.
  EXPECT_EQ(count, 2000);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kav::tunnel::client
