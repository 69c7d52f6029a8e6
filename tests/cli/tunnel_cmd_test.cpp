/*
 * Checks that NewUUID returns canonical lowercase version-4 UUIDs with variant 8 to b, and that
 * 1000 draws give no repeats.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cli/tunnel.hpp"

namespace kav::cli {
namespace {

TEST(TunnelProxyName, IsAFreshVersion4UUID) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kav::cli
