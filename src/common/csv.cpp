/*
 * Splits delimited text into records and writes cells back out, marking text that a spreadsheet
 * could take for a formula. Reader::next moves one cursor over the borrowed text, and read_all
 * calls it until it reports the end. On the way out, line and cell both go through append_cell,
 * which adds the apostrophe and the quotes. That apostrophe is still there in the records the
 * reader returns: field takes it off through unguard, while raw_field leaves it in place.
 */
#include "common/csv.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace quillmarsh::csv {

namespace {

bool is_formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// Digits with the blanks, dots, dashes and parentheses of phone numbers and decimals: a
// spreadsheet reads a sign before these as a number, never as a formula that calls anything.
bool is_number_text(std::string_view text) {
  bool digit = false;
  for (char c : text) {
    if (text::is_ascii_digit(c)) digit = true;
    else if (c != ' ' && c != '.' && c != '-' && c != '(' && c != ')') return false;
  }
  // A sign with no digit after it, such as a lone "-", does not count as a number and so gets
  // guarded.
  return digit;
}

bool reads_as_formula(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '=' || value.front() == '@') return true;
  return (value.front() == '+' || value.front() == '-') && !is_number_text(value.substr(1));
}

}  // namespace

// Only a view is kept, so the caller's characters must outlive the reader.
Reader::Reader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

void Reader::append(std::string& cell, std::string_view piece, bool& over) const {
  if (cell.size() + piece.size() > cell_bytes_) {
    over = true;
    // Keeps just what still fits: with a limit of 5 and 3 bytes held, a piece of 4 is cut to 2.
    // The inner min stops the unsigned subtraction from wrapping.
    piece = piece.substr(0, cell_bytes_ - std::min(cell.size(), cell_bytes_));
  }
  cell.append(piece);
}

Result<bool> Reader::next(Record& record) {
  record.clear();
  overlong_.clear();
  cut_short_ = false;
  // Blank lines between records give nothing.
  while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  if (at_ >= text_.size()) return false;
  ++records_;
  std::string cell;
  while (true) {
    bool over = false;
    if (at_ < text_.size() && text_[at_] == '"') {
      ++at_;
      bool closed = false;
      while (at_ < text_.size()) {
        const std::size_t quote = text_.find('"', at_);
        if (quote == std::string_view::npos) break;
        append(cell, text_.substr(at_, quote - at_), over);
        at_ = quote + 1;
        if (at_ < text_.size() && text_[at_] == '"') {
          // A doubled quote stands for one quote and the quoted part goes on, so "a""b" reads as
          // a"b.
          append(cell, "\"", over);
          ++at_;
          continue;
        }
        closed = true;
        break;
      }
      if (!closed) {
        return fail("record " + std::to_string(records_) + " has a quoted field that is never closed");
      }
    }
    // The unquoted part (or what follows a closing quote) runs to the delimiter or the line's end.
    const char ends[] = {delimiter_, '\n', '\r'};
    // With no delimiter or line end left, the search gives npos and min turns that into the end of
    // the text. A quote met in this part is ordinary text.
    const std::size_t end = std::min(text_.find_first_of(std::string_view(ends, 3), at_), text_.size());
    append(cell, text_.substr(at_, end - at_), over);
    at_ = end;
    // Cells past the limit are still scanned, only not stored, so that the cursor ends up at the
    // start of the next record.
    if (record.size() < cells_) {
      record.push_back(std::move(cell));
      if (over) {
        // The flags grow only when a cell is cut: if the third cell is the first one cut, they
        // become false, false, true. overlong answers false for an index beyond them.
        overlong_.resize(record.size(), false);
        overlong_.back() = true;
      }
    } else {
      cut_short_ = true;
    }
    cell.clear();
    if (at_ >= text_.size()) return true;
    if (text_[at_] == delimiter_) {
      // The loop runs once more even at the end of the text, so "a," gives two cells, the second
      // empty.
      ++at_;
      continue;
    }
    // A carriage return and line feed together end one record.
    if (text_[at_] == '\r') ++at_;
    if (at_ < text_.size() && text_[at_] == '\n') ++at_;
    return true;
  }
}

Result<std::vector<Record>> read_all(std::string_view text, char delimiter) {
  Reader reader(text, delimiter);
  std::vector<Record> records;
  Record record;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(more.error());
    if (!*more) return records;
    // The moved-from record can be used again because next clears it first.
    records.push_back(std::move(record));
  }
}

std::string guard(std::string_view value) {
  if (reads_as_formula(value) || value.starts_with('\'')) return "'" + std::string(value);
  return std::string(value);
}

std::string unguard(std::string value) {
  // Also before a signed number: earlier exports guarded those too, and still import as written.
  if (value.size() >= 2 && value.front() == '\'' && (is_formula_start(value[1]) || value[1] == '\'')) {
    value.erase(0, 1);
  }
  return value;
}

void append_cell(std::string& out, std::string_view value, char delimiter) {
  const bool guarded = reads_as_formula(value) || value.starts_with('\'');
  const char specials[] = {delimiter, '"', '\r', '\n'};
  // The length is passed because the array has no terminating zero.
  if (value.find_first_of(std::string_view(specials, 4)) == std::string_view::npos) {
    if (guarded) out.push_back('\'');
    out.append(value);
    return;
  }
  out.push_back('"');
  // The apostrophe goes inside the quotes so that it is the cell's first character when read back:
  // =a,b becomes "'=a,b".
  if (guarded) out.push_back('\'');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string cell(std::string_view value, char delimiter) {
  std::string text;
  append_cell(text, value, delimiter);
  return text;
}

std::string line(const std::vector<std::string>& cells, char delimiter) {
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) text.push_back(delimiter);
    append_cell(text, cells[i], delimiter);
  }
  text.push_back('\n');
  return text;
}

Columns columns_of(const Record& header) {
  Columns columns;
  for (std::size_t i = 0; i < header.size(); ++i) columns[text::to_lower(text::trim(header[i]))] = i;
  return columns;
}

const std::string* raw_field(const Record& record, const Columns& columns, std::string_view name) {
  // The keys were lower-cased by columns_of, so a name with capitals finds nothing.
  auto found = columns.find(std::string(name));
  if (found == columns.end() || found->second >= record.size()) return nullptr;
  return &record[found->second];
}

std::string field(const Record& record, const Columns& columns, std::string_view name) {
  const std::string* cell = raw_field(record, columns, name);
  // The first trim brings a guarding apostrophe to the front where unguard looks for it; the
  // second removes blanks that stood behind it.
  return cell ? text::trim(unguard(text::trim(*cell))) : std::string();
}

std::optional<std::int64_t> integer(std::string_view text) {
  if (text.starts_with('+')) {
    // from_chars takes a minus but no plus, so the plus is dropped here, and "+-5" has to be
    // refused by hand.
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a value out of range as well as trailing characters, as in "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillmarsh::csv
