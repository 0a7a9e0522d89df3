#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family/kept_text.hpp"

namespace quillmarsh::contact_sync {
namespace {

std::string text_of(std::size_t i, std::size_t size) {
  std::string text(size, static_cast<char>('a' + i % 26));
  text.replace(0, std::min(size, std::to_string(i).size()), std::to_string(i).substr(0, size));
  return text;
}

// Texts read back byte for byte across block boundaries, one larger than a block included, and
// the usage counts what is still referred to.
TEST(KeptText, KeepsTextsAndCountsThem) {
  const auto before = kept_text_usage().live;
  std::vector<KeptText> texts;
  std::vector<std::size_t> sizes{0, 1, 4000, 3 * 1024 * 1024, 9 * 1024 * 1024, 17};
  for (std::size_t i = 0; i < 3000; ++i) sizes.push_back(1 + (i * 7919) % 3000);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    texts.emplace_back(text_of(i, sizes[i]));
    total += sizes[i];
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(texts[i].view(), text_of(i, sizes[i])) << i;
  EXPECT_EQ(kept_text_usage().live - before, total);

  KeptText moved = std::move(texts[4]);
  EXPECT_EQ(moved.view(), text_of(4, sizes[4]));
  EXPECT_TRUE(texts[4].view().empty());
  moved = KeptText("short");
  EXPECT_EQ(moved.view(), "short");
  EXPECT_EQ(kept_text_usage().live - before, total - sizes[4] + 5);
  texts.clear();
  moved = KeptText();
  EXPECT_EQ(kept_text_usage().live, before);
}

// Blocks kept alive by a few texts each are given back once the texts move, and the texts stay.
TEST(KeptText, CompactionFreesBlocksHeldByFewTexts) {
  std::vector<KeptText> texts;
  for (std::size_t i = 0; i < 12000; ++i) texts.emplace_back(text_of(i, 4000));
  std::vector<KeptText> few;
  for (std::size_t i = 0; i < texts.size(); i += 150) few.push_back(std::move(texts[i]));
  texts.clear();
  const auto held = kept_text_usage().held;
  ASSERT_TRUE(kept_texts_wasteful());
  std::vector<KeptText*> pointers;
  for (auto& text : few) pointers.push_back(&text);
  compact_kept_texts(pointers);
  EXPECT_FALSE(kept_texts_wasteful());
  EXPECT_LT(kept_text_usage().held, held / 2);
  for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few[i].view(), text_of(i * 150, 4000)) << i;
}

}  // namespace
}  // namespace quillmarsh::contact_sync
