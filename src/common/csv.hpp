#pragma once
// Delimited text as spreadsheets write it: cells quoted with double quotes when they hold the
// delimiter, a quote or a line break, inner quotes doubled.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmarsh::csv {

using Record = std::vector<std::string>;

// Reads one record at a time. Records end at a line feed, a carriage return or both; blank lines
// give no record; a UTF-8 byte-order mark at the very start is skipped; cells are not trimmed.
class Reader {
 public:
  explicit Reader(std::string_view text, char delimiter = ',');
  // True and the next record, false at the end; an error for a quote that is never closed.
  Result<bool> next(Record& record);

  // Bounds what one record holds, whatever the file: a cell keeps at most `bytes` (the rest is read
  // past and the cell marked `overlong`), and a record at most `cells` cells (later ones are read past).
  void limit_cells(std::size_t bytes, std::size_t cells) {
    cell_bytes_ = bytes;
    cells_ = cells;
  }
  void limit_cell_count(std::size_t cells) { cells_ = cells; }
  // Whether cell `index` of the last record was longer than the limit (and so cut).
  bool overlong(std::size_t index) const { return index < overlong_.size() && overlong_[index]; }
  // Whether the last record had more cells than the limit.
  bool cut_short() const { return cut_short_; }

 private:
  void append(std::string& cell, std::string_view piece, bool& over) const;

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t records_ = 0;
  char delimiter_;
  std::size_t cell_bytes_ = static_cast<std::size_t>(-1);
  std::size_t cells_ = static_cast<std::size_t>(-1);
  std::vector<bool> overlong_;
  bool cut_short_ = false;
};

// Every record of `text`.
Result<std::vector<Record>> read_all(std::string_view text, char delimiter = ',');

// Cells a spreadsheet would run as a formula ("=" or "@" first, or "+" or "-" before anything but
// a number such as "+65 9123-4567" or "-12.5") are written with a leading apostrophe, which
// spreadsheets show as text; a cell that already starts with an apostrophe gets one more, so
// `unguard` gives every exported cell back exactly.
std::string guard(std::string_view value);
std::string unguard(std::string value);

// One cell, quoted only when it must be; guarded against formulas first.
std::string cell(std::string_view value, char delimiter);
// The same cell appended to `out`.
void append_cell(std::string& out, std::string_view value, char delimiter);
// The cells joined by the delimiter, ending with a line feed.
std::string line(const std::vector<std::string>& cells, char delimiter);

// Reading an import file by column name.
// Trimmed, lower-cased header name -> position (a later duplicate wins).
using Columns = std::map<std::string, std::size_t>;
Columns columns_of(const Record& header);
// The cell as read, or null when the column is absent or the record is shorter.
const std::string* raw_field(const Record& record, const Columns& columns, std::string_view name);
// The cell as the user meant it: trimmed and unguarded, so an export imports back as it was;
// empty when absent.
std::string field(const Record& record, const Columns& columns, std::string_view name);
// An optional sign and decimal digits that fit a 64-bit signed integer; nothing else.
std::optional<std::int64_t> integer(std::string_view text);

}  // namespace quillmarsh::csv
