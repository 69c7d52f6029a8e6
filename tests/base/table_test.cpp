#include "base/table.hpp"

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(TableWriter, PadsByCodePointsAndLeavesLastCell) {
  TableWriter t;
  t.Write("NAME\tSTATE\tNOTE\n");
  t.Row({"größe", "ok", "last cell is never padded"});
  t.Row({"x", "running"});
  EXPECT_EQ(t.Flush(),
            "NAME    STATE   NOTE\n"
            "größe   ok      last cell is never padded\n"
            "x       running\n");
}

TEST(TableWriter, EmptyTableIsEmpty) { EXPECT_EQ(TableWriter().Flush(), ""); }

}  // namespace
}  // namespace kav
