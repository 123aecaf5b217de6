#include "platform/runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace rt {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

BlockingPool& BlockingPool::get() {
  // Never destroyed: blocking threads may still be running when the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

BlockingPool::State* BlockingPool::state() {
  static State* s = new State();
  return s;
}

BlockingPool::~BlockingPool() = default;

void BlockingPool::submit(std::move_only_function<void()> job) {
  State* s = state();
  std::unique_lock lock(s->mutex);
  s->queue.push_back(std::move(job));
  // An idle thread that was woken but has not yet taken its job still counts as idle, so a job
  // only waits for the idle threads when there are at least as many of them as queued jobs;
  // otherwise two quick submits could leave the second one behind a long first one.
  if (s->idle >= s->queue.size()) {
    s->wake.notify_one();
    return;
  }
  ++s->threads;
  lock.unlock();
  try {
    start_thread(s);
  } catch (...) {
    // No thread to be had: the job waits for one of the existing threads, if there is any.
    lock.lock();
    if (--s->threads > 0) return;
    s->queue.pop_back();
    throw;
  }
}

void BlockingPool::start_thread(State* s) {
  std::thread([s] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      if (s->queue.empty()) {
        ++s->idle;
        bool woke = s->wake.wait_for(lock, std::chrono::seconds(10),
                                     [s] { return !s->queue.empty(); });
        --s->idle;
        if (!woke) {
          --s->threads;
          return;
        }
      }
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; one that escapes must not end the process.
      }
      lock.lock();
    }
  }).detach();
}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may outlive main.
  static Runtime* runtime = new Runtime(std::max(1u, std::thread::hardware_concurrency()));
  return *runtime;
}

Runtime::Runtime(std::size_t threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workers_.attach(); });
  } catch (...) {
    // The workers already started would wait for work forever: stop them before failing.
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  workers_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers_, std::move(task), asio::detached);
}

}  // namespace rt
