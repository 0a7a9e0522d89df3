#include "common/uuid.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quillmarsh::uuid {

std::string v4() {
  // One generator per thread: it is not thread-safe, and it reads the OS source (getrandom).
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string v4_hex() {
  std::string text = v4();
  std::erase(text, '-');
  return text;
}

std::string V4Batch::next() {
  if (used_ == pool_.size()) {
    std::size_t filled = 0;
    while (filled < pool_.size()) {
      const ssize_t got = ::getrandom(pool_.data() + filled, pool_.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return v4();  // the generator's own way to the source, and its failure
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }
  boost::uuids::uuid id{};
  std::memcpy(id.data, pool_.data() + used_, sizeof id.data);
  used_ += sizeof id.data;
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

}  // namespace quillmarsh::uuid
