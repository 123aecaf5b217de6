// Duration, frame size and frame rate, read from the report FFmpeg prints about its input.
#include <sys/stat.h>

#include "lib/ffmpeg/args.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/ffmpeg/frame.h"
#include "lib/ffmpeg/output.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg {

namespace {

// The facts read, plus whether waiting for the child reported an error.
struct ProbeOutcome {
  ProbeFacts facts;
  bool wait_failed = false;
};

ProbeOutcome read_probe(const std::shared_ptr<rt::Child>& child) {
  // Standard output is not needed here, so it is drained on the pool to keep the child from
  // blocking on it.
  frame::drain_detached(child->take_stdout());
  ProbeOutcome outcome;
  {
    rt::UniqueFd err = child->take_stderr();
    // If standard error was already taken, the facts stay empty and only the wait decides the
    // outcome.
    if (err) {
      LineReader reader(err.get());
      ProbeScanner scanner;
      while (auto line = reader.next_text_line())
        if (scanner.feed(*line)) break;
      outcome.facts = scanner.facts();
    }
  }  // closed as soon as the three are known, so the child never waits on a full pipe
  // The wait comes after standard error is closed at the end of the block above.
  outcome.wait_failed = !child->wait().has_value();
  return outcome;
}

}  // namespace

asio::awaitable<Result<domain::VideoInfo>> FFMPEG::get_video_info(std::string video_path) const {
  struct stat st;
  // Only the existence of the path is checked; any stat failure is reported as a missing file.
  if (::stat(video_path.c_str(), &st) != 0) co_return std::unexpected(std::string(kFileMissing));

  shell::SidecarCommand command = sidecar_command_;
  command.args({"-i", input_argument(video_path), "-hide_banner"});
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<rt::Child> child = std::move(*spawned);

  auto window = app_handle_.get_window(shell::kMainWindow);
  // The child is already running, so without a window it is killed and reaped before the error is
  // returned.
  if (!window) {
    co_await frame::kill_and_reap(child, frame::KillLog::FailureOnly);
    co_return std::unexpected(std::string(kNoMainWindow));
  }
  // Killing the child when the window is destroyed ends its pipes, so the blocking reader reaches
  // the end of the stream and returns.
  const shell::EventId destroyed_listener = window->listen(
      shell::kWindowDestroyed, [child](const shell::Event&) { frame::kill_child(*child); });

  // An exception from the reader is caught on the pool thread and turned into an error text after
  // the child is killed.
  auto reader = [child]() -> Result<ProbeOutcome> {
    try {
      return read_probe(child);
    } catch (const std::exception& e) {
      (void)child->kill();
      return std::unexpected(std::string("the probe reader failed: ") + e.what());
    }
  };
  Result<ProbeOutcome> outcome = co_await rt::spawn_blocking(std::move(reader));

  // The listener is removed before the final kill, which logs only a failure and does nothing to a
  // child that has already ended.
  window->unlisten(destroyed_listener);
  frame::kill_child(*child, frame::KillLog::FailureOnly);
  if (!outcome) co_return std::unexpected(outcome.error());
  // A failed wait is reported to the page as a corrupted file.
  if (outcome->wait_failed) co_return std::unexpected(std::string("Video file is corrupted"));
  // Each fact the report lacked stays empty in the answer.
  co_return domain::VideoInfo{outcome->facts.duration, outcome->facts.dimensions,
                              outcome->facts.fps};
}

}  // namespace ffmpeg
