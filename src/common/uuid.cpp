#include "common/uuid.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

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

}  // namespace quillmarsh::uuid
