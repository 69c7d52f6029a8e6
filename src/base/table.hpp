#pragma once
// The aligned table of list commands: rows of tab-separated cells, flushed once.

#include <string>
#include <string_view>
#include <vector>

namespace kav {

/// Every cell followed by a tab belongs to a column as wide as its widest cell in the
/// whole table (in Unicode code points) plus 3, padded with blanks on the right; the
/// last cell of a row is written as it is. Rows end with a line feed.
class TableWriter {
 public:
  /// Adds text; each line feed ends a row and each tab a cell (for the header and
  /// other text of our own).
  void Write(std::string_view text);
  /// Adds one row from its cells, each passed through EscapeControls: a tab or line
  /// feed inside a cell cannot open another cell or row, and a cell cannot carry
  /// terminal escape sequences. Cells that come from a server go through here.
  void Row(const std::vector<std::string>& cells);
  /// The formatted table (a partial last row without a line feed is kept as is).
  std::string Flush() const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::string pending_;
};

}  // namespace kav
