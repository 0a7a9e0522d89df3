#pragma once
// The async runtime every backend task runs on: a worker pool for tasks and coroutines, a separate
// blocking pool for SMTP, IMAP, DNS, HTTP and keyring work, a loop thread for the campaign workers,
// timers, time-outs and channels.
//
// Two ways to write a task:
//   runtime.spawn([=] { ... });                        // a plain function on a worker thread
//   runtime.spawn(my_coroutine(args));                 // an asio::awaitable<void>, for loops with timers
// Blocking work: `co_await runtime.blocking(fn)` from a coroutine (the worker is free meanwhile), or
// `runtime.run_blocking(fn)` from a plain task or thread (that thread waits).
// GCC 12 destroys the captures of a lambda written inside a co_await expression twice: name the lambda
// first, `auto work = [..] {..}; co_await runtime.blocking(std::move(work));`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmarsh::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<asio::awaitable<T>> : std::true_type {};

class Runtime {
 public:
  struct Sizes {
    std::size_t workers = 0;  // 0: one per processor, at least 2
    std::size_t blocking = 32;
  };

  Runtime();
  explicit Runtime(Sizes sizes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  using Executor = asio::thread_pool::executor_type;
  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // A detached task on the worker pool; nothing waits for it.
  template <class F>
    requires std::is_invocable_v<F&>
  void spawn(F&& task) {
    asio::post(workers_, std::forward<F>(task));
  }
  void spawn(Task<void> task) { asio::co_spawn(workers_, std::move(task), asio::detached); }

  // From a coroutine: runs `work` on the blocking pool and resumes on the caller's executor.
  template <class F, class R = std::invoke_result_t<F&>>
  Task<R> blocking(F work) {
    auto caller = co_await asio::this_coro::executor;
    std::optional<Slot<R>> out;
    // Named, not written inside the co_await: GCC 12 destroys the captures of such a lambda twice.
    auto start = [this, &work, &out, caller](auto handler) mutable {
      asio::post(blocking_, [&work, &out, caller, handler = std::move(handler)]() mutable {
        out.emplace(Slot<R>::run(work));
        asio::post(caller, std::move(handler));
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
    co_return std::move(*out).take();
  }

  // Like `blocking`, but `work` starts at once and the caller goes on: `auto started =
  // runtime.start_blocking(fn); ...; R value = co_await std::move(started).value();`. A handle dropped
  // without being awaited leaves the work to finish on its own.
  template <class R>
  class Started;
  template <class F, class R = std::invoke_result_t<F&>>
  Started<R> start_blocking(F work);

  // A value any thread may set (the first one counts), awaited as `co_await std::move(p.started).value()`.
  template <class R>
  struct Promised;
  template <class R>
  static Promised<R> promise();

  // From a plain thread or a plain task: runs `work` on the blocking pool and waits for it.
  template <class F, class R = std::invoke_result_t<F&>>
  R run_blocking(F work) {
    std::packaged_task<R()> task(std::move(work));
    auto done = task.get_future();
    asio::post(blocking_, std::move(task));
    return done.get();
  }

  // From a plain thread (never a worker): runs a coroutine on the workers and waits for its value.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(workers_, fulfil(std::move(task), std::move(promise)), asio::detached);
    return done.get();
  }

  // Runs `task` on the loop thread and resumes the caller on its own executor when it ends. For
  // loops that read and write the database at every step (the campaign workers): there a coroutine
  // resumes on the same thread after each wait, its data still in that processor's caches, instead
  // of on whichever worker was idle.
  template <class T>
  Task<T> on_loop_thread(Task<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_awaitable);
  }

  // Stops the pools without waiting for the work in them.
  void stop();

 private:
  template <class R>
  struct Slot {
    R value;
    template <class F>
    static Slot run(F& work) { return Slot{work()}; }
    R take() && { return std::move(value); }
  };

  template <class T>
  static Task<void> fulfil(Task<T> task, std::promise<T> promise) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  }

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool loop_;
};

template <class R>
class Runtime::Started {
  static_assert(!std::is_void_v<R>, "start_blocking needs work that returns a value");

 public:
  Task<R> value() && {
    auto state = std::move(state_);
    auto caller = co_await asio::this_coro::executor;
    // Named, not written inside the co_await: GCC 12 destroys the captures of such a lambda twice.
    auto start = [state, caller](auto handler) mutable {
      std::unique_lock lock(state->mutex);
      if (state->value) {
        lock.unlock();
        asio::post(caller, std::move(handler));
        return;
      }
      state->waiter = std::make_unique<WaiterOf<decltype(handler), decltype(caller)>>(std::move(handler), caller);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->value);
  }

 private:
  friend class Runtime;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };
  template <class H, class E>
  struct WaiterOf final : Waiter {
    WaiterOf(H h, E e) : handler(std::move(h)), executor(std::move(e)) {}
    void wake() override { asio::post(executor, std::move(handler)); }
    H handler;
    E executor;
  };
  struct State {
    std::mutex mutex;
    std::optional<R> value;
    std::unique_ptr<Waiter> waiter;  // the awaiting coroutine, once it waits
  };
  explicit Started(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <class R>
struct Runtime::Promised {
  Started<R> started;
  std::function<void(R)> set;
};

template <class R>
Runtime::Promised<R> Runtime::promise() {
  auto state = std::make_shared<typename Started<R>::State>();
  auto set = [state](R value) {
    std::unique_ptr<typename Started<R>::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) return;
      state->value.emplace(std::move(value));
      waiter = std::move(state->waiter);
    }
    if (waiter) waiter->wake();
  };
  return Promised<R>{Started<R>(std::move(state)), std::move(set)};
}

template <class F, class R>
Runtime::Started<R> Runtime::start_blocking(F work) {
  auto promised = promise<R>();
  asio::post(blocking_, [set = std::move(promised.set), work = std::move(work)]() mutable { set(work()); });
  return std::move(promised.started);
}

template <>
struct Runtime::Slot<void> {
  template <class F>
  static Slot run(F& work) {
    work();
    return {};
  }
  void take() && {}
};

// Waits without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);

namespace detail {
// Whichever of the task and the timer ends first wakes the waiting coroutine.
template <class T>
struct Race {
  explicit Race(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::mutex mutex;
  bool finished = false;
  std::optional<T> value;
  std::move_only_function<void()> wake;

  void finish(std::optional<T> result) {
    std::move_only_function<void()> waiting;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      value = std::move(result);
      waiting = std::move(wake);
    }
    if (waiting) waiting();
  }
};

template <class T>
Task<void> finish_race(Task<T> task, std::shared_ptr<Race<T>> race) {
  race->finish(co_await std::move(task));
}
}  // namespace detail

// The task's value, or nothing when `limit` passes first; a late task runs on and its value is dropped.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<T>>(executor);
  race->timer.expires_after(limit);
  race->timer.async_wait([race](const boost::system::error_code&) { race->finish(std::nullopt); });
  asio::co_spawn(executor, detail::finish_race(std::move(task), race), asio::detached);
  auto wait = [&race](auto handler) {
    auto resume = [executor = asio::get_associated_executor(handler), handler = std::move(handler)]() mutable {
      asio::post(executor, std::move(handler));
    };
    std::unique_lock lock(race->mutex);
    if (race->finished) {
      lock.unlock();
      resume();
    } else {
      race->wake = std::move(resume);
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
  race->timer.cancel();
  std::lock_guard lock(race->mutex);
  co_return std::move(race->value);
}

// A many-to-many queue between tasks and threads. `receive` blocks a plain thread;
// `async_receive` suspends a coroutine. Both answer nothing once the channel is closed and drained.
template <class T>
class Channel {
 public:
  Channel() : shared_(std::make_shared<Shared>()) {}

  // False when the channel is closed; the value is dropped.
  bool send(T value) const {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return false;
      shared_->items.push_back(std::move(value));
      if (!shared_->waiters.empty()) {
        wake = std::move(shared_->waiters.front());
        shared_->waiters.pop_front();
      }
    }
    shared_->ready.notify_one();
    if (wake) wake();
    return true;
  }

  void close() const {
    std::deque<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      waiters.swap(shared_->waiters);
    }
    shared_->ready.notify_all();
    for (auto& wake : waiters) wake();
  }

  std::optional<T> receive() const {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->closed; });
    return take(lock);
  }

  std::optional<T> try_receive() const {
    std::unique_lock lock(shared_->mutex);
    return take(lock);
  }

  Task<std::optional<T>> async_receive() const {
    for (;;) {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->items.empty() || shared_->closed) co_return take(lock);
      auto wait = [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        shared_->waiters.push_back(
            [executor, handler = std::move(handler)]() mutable { asio::post(executor, std::move(handler)); });
        lock.unlock();
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::deque<std::move_only_function<void()>> waiters;
    bool closed = false;
  };

  std::optional<T> take(std::unique_lock<std::mutex>&) const {
    if (shared_->items.empty()) return std::nullopt;
    T value = std::move(shared_->items.front());
    shared_->items.pop_front();
    return value;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmarsh::runtime
