#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/uuid.hpp"

namespace quillmarsh::uuid {
namespace {

bool is_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Ids from a batch (past several refills of its pool) look like single ones and never repeat,
// not even between two batches.
TEST(Uuid, BatchGivesDistinctVersion4Ids) {
  std::set<std::string> seen;
  for (int batch = 0; batch < 2; ++batch) {
    V4Batch ids;
    for (int i = 0; i < 1000; ++i) {
      const std::string id = ids.next();
      EXPECT_TRUE(is_v4(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  EXPECT_TRUE(is_v4(v4()));
  EXPECT_EQ(v4_hex().size(), 32u);
}

}  // namespace
}  // namespace quillmarsh::uuid
