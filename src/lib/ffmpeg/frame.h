#pragma once
// What the three runs of the transcoder share: killing the child with its log lines, and
// draining pipes nobody reads so that the child never blocks on a full one.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/child.h"

namespace ffmpeg::frame {

enum class KillLog { Always, FailureOnly };

// A forced termination; a child that has ended already makes it a no-op. Logs "child process
// killed." (unless only failures are wanted) or the failure with the system's text.
void kill_child(rt::Child& child, KillLog log = KillLog::Always);

// Kills the child and waits, on the blocking pool, until it is reaped: for a run that ends
// before it was ever attached to a window.
asio::awaitable<void> kill_and_reap(std::shared_ptr<rt::Child> child, KillLog log = KillLog::Always);

// Reads the pipes to their ends and throws the bytes away. Blocks.
void drain(std::vector<rt::UniqueFd> fds);
// The same on the blocking pool, without waiting for it.
void drain_detached(rt::UniqueFd fd);

}  // namespace ffmpeg::frame
