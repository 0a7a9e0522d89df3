#include "family/kept_text.hpp"

#include "common/prefault.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <new>
#include <utility>

namespace quillmarsh::contact_sync {

namespace {

// Whole huge pages where the system offers them (transparent huge pages on request), so that
// filling 100 MB of texts takes a few dozen page faults rather than 26,000.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBlockSize = 2 * kHugePage;

std::atomic<std::uint64_t> held_bytes{0};
std::atomic<std::uint64_t> live_bytes{0};

}  // namespace

struct TextBlock {
  char* base = nullptr;  // the mapping
  std::size_t mapped = 0;
  char* data = nullptr;  // aligned to a huge page inside the mapping when it could be
  std::size_t capacity = 0;
  std::size_t used = 0;

  explicit TextBlock(std::size_t wanted) {
    capacity = std::max(wanted, kBlockSize);
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    mapped = capacity + kHugePage;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<char*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    data = base + ((kHugePage - address % kHugePage) % kHugePage);
    (void)::madvise(data, capacity, MADV_HUGEPAGE);  // a hint: plain pages still work
    held_bytes += capacity;
  }
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  ~TextBlock() {
    ::munmap(base, mapped);
    held_bytes -= capacity;
  }
};

namespace {

// The block being filled, and the next one, whose pages another thread touches meanwhile: on a
// virtual machine the first touch of fresh memory is most of the cost of keeping the texts.
struct Blocks {
  std::mutex lock;
  std::shared_ptr<TextBlock> current;
  std::future<std::shared_ptr<TextBlock>> next;
};
Blocks& blocks() {
  static Blocks instance;
  return instance;
}

std::shared_ptr<TextBlock> touched_block() {
  auto block = std::make_shared<TextBlock>(kBlockSize);
  prefault(block->data, block->capacity);
  return block;
}

// A fresh block of the usual size: the prepared one when there is one. Called under the lock.
std::shared_ptr<TextBlock> take_block(Blocks& b) {
  std::shared_ptr<TextBlock> block;
  if (b.next.valid()) {
    try {
      block = b.next.get();
    } catch (const std::bad_alloc&) {
    }
  }
  if (!block) block = std::make_shared<TextBlock>(kBlockSize);
  try {
    b.next = std::async(std::launch::async, touched_block);
  } catch (const std::system_error&) {
    b.next = {};  // no thread to spare: the next block is made when it is needed
  }
  return block;
}

}  // namespace

KeptText::KeptText(std::string_view text) {
  if (text.empty()) return;
  Blocks& b = blocks();
  std::lock_guard guard(b.lock);
  auto& current = b.current;
  if (!current || current->capacity - current->used < text.size()) {
    if (text.size() > kBlockSize) {
      block_ = std::make_shared<TextBlock>(text.size());  // a text of its own; the current block stays
    } else {
      current = take_block(b);
    }
  }
  TextBlock& into = block_ ? *block_ : *current;
  char* at = into.data + into.used;
  std::memcpy(at, text.data(), text.size());
  into.used += text.size();
  if (!block_) block_ = current;
  data_ = at;
  size_ = text.size();
  live_bytes += size_;
}

KeptText::KeptText(KeptText&& other) noexcept
    : block_(std::move(other.block_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

KeptText& KeptText::operator=(KeptText&& other) noexcept {
  if (this == &other) return *this;
  release();
  block_ = std::move(other.block_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void KeptText::release() noexcept {
  if (block_) live_bytes -= size_;
  block_.reset();
  data_ = nullptr;
  size_ = 0;
}

KeptText::~KeptText() { release(); }

KeptTextUsage kept_text_usage() { return KeptTextUsage{held_bytes.load(), live_bytes.load()}; }

bool kept_texts_wasteful() {
  const KeptTextUsage usage = kept_text_usage();
  return usage.held > 2 * usage.live + 4 * kBlockSize;
}

void compact_kept_texts(std::vector<KeptText*>& texts) {
  std::sort(texts.begin(), texts.end(), [](const KeptText* a, const KeptText* b) {
    return std::less<const char*>{}(a->view().data(), b->view().data());
  });
  {
    std::lock_guard guard(blocks().lock);
    blocks().current.reset();  // a half-full block of old texts is not filled further
  }
  for (KeptText* text : texts) *text = KeptText(text->view());
}

}  // namespace quillmarsh::contact_sync
