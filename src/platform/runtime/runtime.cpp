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
  lock.unlock();
  std::thread([s] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      if (s->queue.empty()) {
        ++s->idle;
        bool woke = s->wake.wait_for(lock, std::chrono::seconds(10),
                                     [s] { return !s->queue.empty(); });
        --s->idle;
        if (!woke) return;
      }
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }).detach();
}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may outlive main.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : workers_(std::max(1u, std::thread::hardware_concurrency())) {}

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers_, std::move(task), asio::detached);
}

}  // namespace rt
