// Linked into every test program: a test folder left behind fails the test that owned it.
#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace {

const bool installed = [] {
  quillmarsh::test::temp_dir_left_behind = [](const std::string& why) { ADD_FAILURE() << why; };
  return true;
}();

}  // namespace
