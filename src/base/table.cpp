/*
 * Write buffers characters in pending_ until a line feed turns them into a row; Flush works on a
 * copy of the rows, so it can be called again, and adds an unfinished line as a last row without a
 * line feed.
 */
#include "base/table.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kav {

void TableWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      rows_.push_back(Split(pending_, "\t"));
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
}

void TableWriter::Row(const std::vector<std::string>& cells) {
  std::vector<std::string> safe;
  safe.reserve(cells.size());
  for (const auto& cell : cells) safe.push_back(EscapeControls(cell));
  Write(Join(safe, "\t") + "\n");
}

std::string TableWriter::Flush() const {
  auto rows = rows_;
  bool partial = !pending_.empty();
  if (partial) rows.push_back(Split(pending_, "\t"));
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Only cells that have another cell after them set widths: rows {"ab","c"} and {"xyz","d"}
    // give column 0 width 3, so "ab" gets 3+3-2 = 4 blanks.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], RuneCount(row[i]));
    }
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(width[i] + 3 - RuneCount(row[i]), ' ');
    }
    if (!(partial && r + 1 == rows.size())) out += '\n';
  }
  return out;
}

}  // namespace kav
