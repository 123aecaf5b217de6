#pragma once
// The task runtime: command handlers run as C++20 coroutines (asio::awaitable) on a pool of
// worker threads, one per processor. Blocking work (file-system calls, pipe reads, waits for a
// child) goes to a separate pool that grows on demand, so that any number of long blocking
// jobs never starves the workers.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <future>
#include <type_traits>
#include <utility>

namespace rt {

// A pool of threads for blocking work. A job runs on an idle thread, or on a new one when none
// is idle; threads that stay idle for a while end.
class BlockingPool {
 public:
  static BlockingPool& get();
  void submit(std::move_only_function<void()> job);
  ~BlockingPool();

 private:
  BlockingPool() = default;
  struct State;
  State* state();
  static void start_thread(State* s);
};

class Runtime {
 public:
  // Built on first use (one worker per available processor) and kept for the process.
  static Runtime& get();

  // Starts `threads` workers; throws std::system_error when one of them cannot be started,
  // after stopping the ones that did start.
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  // Starts a task on the workers; nobody joins it.
  void spawn(asio::awaitable<void> task);
  // Runs `task` to completion on the workers and blocks the calling thread until it ends.
  template <typename T>
  T block_on(asio::awaitable<T> task);

 private:
  void stop_and_join();
  asio::thread_pool workers_{0};  // runs on the threads below, which attach to it
  std::vector<std::thread> threads_;
};

namespace detail {

// A value of R to complete a failed job with; it is never seen, since the awaiting coroutine gets
// the job's exception instead.
template <typename R>
R stand_in() {
  if constexpr (std::is_default_constructible_v<R>) return R{};
  else return R(std::unexpected(std::string()));
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting coroutine with its result. An
// exception thrown by `f` is rethrown in the awaiting coroutine.
template <typename F>
auto spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          BlockingPool::get().submit(
              [f = std::move(f), handler = std::move(handler), ex]() mutable {
                std::exception_ptr error;
                try {
                  f();
                } catch (...) {
                  error = std::current_exception();
                }
                asio::post(ex, [handler = std::move(handler), error]() mutable {
                  std::move(handler)(error);
                });
              });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          BlockingPool::get().submit(
              [f = std::move(f), handler = std::move(handler), ex]() mutable {
                std::exception_ptr error;
                std::optional<R> r;
                try {
                  r.emplace(f());
                } catch (...) {
                  error = std::current_exception();
                }
                asio::post(ex, [handler = std::move(handler), error, r = std::move(r)]() mutable {
                  std::move(handler)(error, r ? std::move(*r) : detail::stand_in<R>());
                });
              });
        },
        asio::use_awaitable);
  }
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      workers_,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          done.set_value();
        } else {
          done.set_value(co_await std::move(task));
        }
      },
      asio::detached);
  return fut.get();
}

}  // namespace rt
