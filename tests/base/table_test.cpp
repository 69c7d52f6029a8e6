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

// A cell from a server can neither open another cell or row nor reach the terminal
// with control characters.
TEST(TableWriter, RowCellsCannotForgeCellsRowsOrEscapes) {
  TableWriter t;
  t.Write("NAME\tSTATE\n");
  t.Row({"web\tforged\nroot", "\x1b[31mred"});
  t.Row({"ok", "running"});
  EXPECT_EQ(t.Flush(),
            "NAME                STATE\n"
            "web\\tforged\\nroot   \\x1b[31mred\n"
            "ok                  running\n");
}

TEST(TableWriter, EmptyTableIsEmpty) { EXPECT_EQ(TableWriter().Flush(), ""); }

}  // namespace
}  // namespace kav
