#pragma once
// Texts kept for a long time in large numbers (the own snapshot's contact texts between passes):
// they are copied into large shared blocks, not one allocation each. At 100,000 contacts those
// allocations and their first-touch page faults were a third of a first publication.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quillmarsh::contact_sync {

struct TextBlock;

class KeptText {
 public:
  KeptText() = default;
  // Copies `text` into the calling thread's current block.
  explicit KeptText(std::string_view text);
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  KeptText(KeptText&& other) noexcept;
  KeptText& operator=(KeptText&& other) noexcept;
  ~KeptText();

  std::string_view view() const { return {data_, size_}; }

 private:
  void release() noexcept;
  std::shared_ptr<TextBlock> block_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes of blocks held, and bytes of the texts in them still referred to.
struct KeptTextUsage {
  std::uint64_t held = 0;
  std::uint64_t live = 0;
};
KeptTextUsage kept_text_usage();

// Whether the blocks hold much more than the texts still in use (a block lives while any text
// in it does).
bool kept_texts_wasteful();
// Copies `texts` into fresh blocks, block by block, so that each old block is freed as soon as
// its last text has moved; give every text still in use.
void compact_kept_texts(std::vector<KeptText*>& texts);

}  // namespace quillmarsh::contact_sync
