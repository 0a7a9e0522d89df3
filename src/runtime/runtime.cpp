/*
 * Sets up three thread pools that share one lifetime, tells all of them to stop before joining
 * any, and provides a timer wait for coroutines.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace quillmarsh::runtime {

namespace {
std::size_t worker_count(std::size_t asked) {
  if (asked > 0) return asked;
  // hardware_concurrency may answer 0 when the count is unknown; the floor covers that too.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::Runtime(Sizes sizes)
    : workers_(worker_count(sizes.workers)), blocking_(std::max<std::size_t>(1, sizes.blocking)), loop_(1) {}

Runtime::~Runtime() {
  stop();
  workers_.join();
  blocking_.join();
  loop_.join();
}

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
  loop_.stop();
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  // redirect_error stores a failed wait in `ignored` instead of throwing it.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace quillmarsh::runtime
