#pragma once
#include <string>

#include "common/result.hpp"

namespace quillmarsh::test {

// The error text of a result, or "" when it succeeded (std::expected::error_or is newer than GCC 12).
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

}  // namespace quillmarsh::test
