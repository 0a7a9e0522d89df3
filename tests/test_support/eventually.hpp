#pragma once
#include <chrono>
#include <thread>

namespace quillmarsh::test {

// Asks `done` every few milliseconds until it holds or `limit` has passed: whether it came to hold.
// For events with no notification of their own (a peer's state, a row); the limit is for a failing
// test only, so it is generous.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillmarsh::test
