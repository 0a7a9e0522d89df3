/*
 * Exercises the coroutine runtime through small tasks whose results reveal on which thread they
 * ran, when they resumed or what they received. The tests start them with spawn or block_on and
 * bring results back through return values or promises. Thread ids tell workers, the blocking pool
 * and the loop thread apart, while time limits make a stuck or late task show up as a failed
 * check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

using namespace quillmarsh::runtime;
using namespace std::chrono_literals;

namespace {

Task<int> add_later(int a, int b, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  co_return a + b;
}

// The id comes from inside the blocking function, so it names the pool's thread and not the one on
// which the coroutine resumes.
Task<std::thread::id> blocking_thread(Runtime& runtime) {
  co_return co_await runtime.blocking([] { return std::this_thread::get_id(); });
}

// An empty receive marks the closed channel and ends the loop. Copies of a channel refer to the
// same queue, so it can be passed by value.
Task<int> receive_sum(Channel<int> channel) {
  int sum = 0;
  while (auto value = co_await channel.async_receive()) sum += *value;
  co_return sum;
}

// Holds a thread of the blocking pool until the gate is set, while the coroutine itself is only
// suspended.
Task<void> wait_on_blocking_pool(Runtime& runtime, std::shared_future<void> gate) {
  auto work = [gate] { gate.wait(); };
  co_await runtime.blocking(std::move(work));
}

// A spawned task hands nothing back, so the sum goes through a promise that the caller must keep
// alive until then.
Task<void> deliver_sum(Channel<int> channel, std::promise<int>* out) { out->set_value(co_await receive_sum(channel)); }

// The threads a loop runs on between its waits, and its value.
Task<std::pair<std::set<std::thread::id>, int>> loop_threads(Runtime& runtime) {
  // A set keeps each id once, so its size is the number of different threads used.
  std::set<std::thread::id> seen;
  // Each round passes three kinds of wait, since each could resume the coroutine on another
  // thread.
  for (int i = 0; i < 20; ++i) {
    seen.insert(std::this_thread::get_id());
    auto work = [] { return 1; };
    co_await runtime.blocking(std::move(work));
    auto started = runtime.start_blocking([] { return 2; });
    co_await std::move(started).value();
    co_await sleep_for(1ms);
  }
  seen.insert(std::this_thread::get_id());
  co_return std::pair{seen, 42};
}

Task<int> failing_loop() {
  // Waiting first makes the exception rise from a resumed coroutine and not from its first run.
  co_await sleep_for(1ms);
  throw std::runtime_error("the loop failed");
}

// Notes the caller's thread on both sides of the loop; the second id is taken after the handler,
// so it covers a loop that threw.
Task<std::pair<std::thread::id, std::thread::id>> around_loop(Runtime& runtime, Task<int> loop, std::string* error) {
  const auto before = std::this_thread::get_id();
  try {
    auto pinned = runtime.on_loop_thread(std::move(loop));
    co_await std::move(pinned);
  } catch (const std::exception& e) {
    *error = e.what();
  }
  co_return std::pair{before, std::this_thread::get_id()};
}

}  // namespace

TEST(Runtime, SpawnedTasksRunOnTheWorkers) {
  Runtime runtime(Runtime::Sizes{2, 2});
  std::promise<std::thread::id> ran;
  runtime.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndResumesTheCoroutine) {
  // With a single worker, the one id learned from a spawned function stands for all workers.
  Runtime runtime(Runtime::Sizes{1, 1});
  std::promise<std::thread::id> worker;
  runtime.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  auto worker_id = worker.get_future().get();
  auto blocking_id = runtime.block_on(blocking_thread(runtime));
  EXPECT_NE(blocking_id, worker_id);
  EXPECT_NE(blocking_id, std::this_thread::get_id());
  EXPECT_EQ(runtime.run_blocking([] { return 7; }), 7);
}

TEST(Runtime, BlockingWorkDoesNotHoldTheOnlyWorker) {
  Runtime runtime(Runtime::Sizes{1, 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first task waits on the blocking pool; the single worker must stay free for the second.
  runtime.spawn(wait_on_blocking_pool(runtime, released));
  std::promise<void> second;
  runtime.spawn([&] { second.set_value(); });
  // A held worker would show up here as a timeout and not as an endless wait.
  EXPECT_EQ(second.get_future().wait_for(2s), std::future_status::ready);
  // Lets the waiting pool thread finish before the runtime is destroyed.
  release.set_value();
}

TEST(Runtime, ALoopOnTheLoopThreadResumesThereAfterEveryWaitAndHandsBackItsValueAndErrors) {
  Runtime runtime(Runtime::Sizes{4, 4});
  // The closure is a named variable because a coroutine lambda reads its captures from the closure
  // object, which must live until the coroutine ends.
  auto pinned = [&]() -> Task<std::pair<std::set<std::thread::id>, int>> {
    auto loop = runtime.on_loop_thread(loop_threads(runtime));
    co_return co_await std::move(loop);
  };
  const auto [threads, value] = runtime.block_on(pinned());
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(value, 42);

  // The caller goes on on its own workers, also when the loop throws.
  std::string error;
  const auto [before, after] = runtime.block_on(around_loop(runtime, failing_loop(), &error));
  EXPECT_EQ(error, "the loop failed");
  // The set holds exactly one id, so its first element is the loop thread.
  EXPECT_NE(after, *threads.begin());
  EXPECT_NE(before, *threads.begin());
}

TEST(Runtime, TimeoutsTellALateTaskFromAPromptOne) {
  Runtime runtime(Runtime::Sizes{2, 1});
  auto prompt = runtime.block_on(with_timeout(add_later(2, 3, 1ms), 2s));
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(*prompt, 5);
  auto started = std::chrono::steady_clock::now();
  auto late = runtime.block_on(with_timeout(add_later(2, 3, 2s), 50ms));
  EXPECT_FALSE(late.has_value());
  // The task alone would take 2 s, so ending within 1 s shows that the timeout does not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(Runtime, ChannelsCarryValuesToCoroutinesAndThreads) {
  Runtime runtime(Runtime::Sizes{2, 1});
  Channel<int> channel;
  std::promise<int> summed;
  runtime.spawn(deliver_sum(channel, &summed));
  std::thread sender([channel] {
    for (int i = 1; i <= 100; ++i) channel.send(i);
    channel.close();
  });
  // 1 + 2 + ... + 100 = 5050, so values sent before the close are all still delivered.
  EXPECT_EQ(summed.get_future().get(), 5050);
  sender.join();
  EXPECT_FALSE(channel.send(1));

  Channel<std::string> plain;
  std::thread producer([plain] { plain.send("hello"); });
  EXPECT_EQ(plain.receive(), "hello");
  producer.join();
  plain.close();
  // A closed and emptied channel returns nothing instead of blocking.
  EXPECT_EQ(plain.receive(), std::nullopt);
}
