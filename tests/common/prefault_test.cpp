#include "common/prefault.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quillmarsh {
namespace {

// Backing memory ahead never changes what is in it, whatever the range's alignment, even while
// the range is being written.
TEST(Prefault, LeavesTheBytesAsTheyAre) {
  std::vector<unsigned char> bytes(3 * 1024 * 1024 + 123);
  std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(7));
  const auto expected = bytes;
  prefault(bytes.data() + 5, bytes.size() - 5);
  prefault(bytes.data(), 0);
  EXPECT_EQ(bytes, expected);
  {
    PrefaultAhead ahead(bytes.data() + 1, bytes.size() - 1);
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<unsigned char>(bytes[i] + 1);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(expected[i] + (i % 4096 == 0 ? 1 : 0))) << i;
}

}  // namespace
}  // namespace quillmarsh
