#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// A program that prints far more than a pipe holds while the test looks elsewhere must not
// block on its output: it finishes, and every byte is kept.
TEST(Background, OutputIsReadWhileTheTestIsBusyElsewhere) {
  TempDir dir;
  const std::string marker = dir / "finished";
  Background p({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\000' x; echo; echo end; touch " + marker + "; exec sleep 30"});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the program blocked on its output";
  EXPECT_TRUE(p.WaitForLine("end", 5s));
  p.Stop(SIGTERM);
  EXPECT_EQ(p.output(), std::string(1000000, 'x') + "\nend\n");
}

TEST(Background, WaitForLineSeesLaterLinesAndGivesUpAtTheEnd) {
  Background p({"/bin/sh", "-c", "echo one; sleep 0.2; echo two"});
  auto one = p.WaitForLine("one", 10s);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "one");
  EXPECT_EQ(p.WaitForLine("two", 10s, 4).value_or(""), "two");  // from just after "one\n"
  // The program ended: waiting for a line it never printed returns at once, not after 30 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.WaitForLine("three", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace kav::testing
