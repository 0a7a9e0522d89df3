// The CSV reader that contact and suppression files go through: the first byte picks the delimiter
// (comma or tab), the rest is the file.
#include "common/csv.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = data[0] & 1 ? '\t' : ',';
  const auto content = fuzz::text_of(data + 1, size - 1);
  // Every record read is written and read again unchanged.
  auto records = csv::read_all(content, delimiter);
  if (!records) return 0;
  for (const auto& record : *records) {
    if (record.size() == 1 && record[0].empty()) continue;  // a blank line gives no record
    if (record[0].starts_with("\xEF\xBB\xBF")) continue;     // read as a byte-order mark at the start
    auto again = csv::read_all(csv::line(record, delimiter), delimiter);
    fuzz::require(again && again->size() == 1, "a written record does not read back as one record");
    fuzz::require((*again)[0].size() == record.size(), "a written record reads back with other cells");
    for (std::size_t i = 0; i < record.size(); ++i) {
      fuzz::require(csv::unguard((*again)[0][i]) == record[i], "a written cell reads back changed");
    }
  }
  return 0;
}
