#pragma once
// Running one piece of work on several threads, for the encoders that split their data.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace imgcodec {

inline unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs `work` on up to `extra` more threads and on this one, then joins them. Each `work` takes
// its share of a common queue, so fewer threads than asked still do all of it.
template <typename Work>
void run_threads(std::size_t extra, Work&& work) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started, and this one, do the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace imgcodec
