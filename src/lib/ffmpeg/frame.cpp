/*
 * Child-process helpers shared by the transcoder runs. kill_child logs according to KillLog. drain
 * polls a set of pipes until each one ends or fails, and throws the bytes away; drain_detached
 * does the same for one pipe on the blocking pool. kill_and_reap kills the child, then waits for
 * it off the async thread.
 */
#include "lib/ffmpeg/frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/log.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg::frame {

void kill_child(rt::Child& child, KillLog log) {
  if (auto killed = child.kill(); !killed)
    logging::error("lib::ffmpeg", "child process could not be killed {}", killed.error());
  else if (log == KillLog::Always)
    logging::info("lib::ffmpeg", "child process killed.");
}

void drain(std::vector<rt::UniqueFd> fds) {
  std::vector<pollfd> polled;
  for (auto& fd : fds)
    if (fd) polled.push_back({fd.get(), POLLIN, 0});
  char buf[8192];
  while (!polled.empty()) {
    // A timeout of -1 waits with no limit. A signal retries the poll; any other poll error gives
    // up on every remaining pipe.
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < polled.size();) {
      if (polled[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
      // An interrupted read retries the same descriptor without advancing.
      if (n < 0 && errno == EINTR) continue;
      // At end of file or a read error the descriptor leaves the set; i stays put because the next
      // entry shifts into its slot.
      if (n <= 0) {
        polled.erase(polled.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
  }
}

void drain_detached(rt::UniqueFd fd) {
  if (!fd) return;
  rt::BlockingPool::get().submit([fd = std::move(fd)]() mutable {
    std::vector<rt::UniqueFd> one;
    one.push_back(std::move(fd));
    drain(std::move(one));
  });
}

asio::awaitable<void> kill_and_reap(std::shared_ptr<rt::Child> child, KillLog log) {
  kill_child(*child, log);
  // The lambda holds its own copy of the shared pointer, so the child stays alive while the
  // blocking wait runs.
  auto reap = [child] { (void)child->wait(); };
  co_await rt::spawn_blocking(std::move(reap));
}

}  // namespace ffmpeg::frame
