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
  /// Adds text; each line feed ends a row.
  void Write(std::string_view text);
  /// Adds one row from its cells.
  void Row(const std::vector<std::string>& cells);
  /// The formatted table (a partial last row without a line feed is kept as is).
  std::string Flush() const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::string pending_;
};

}  // namespace kav
