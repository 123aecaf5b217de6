// One picture, one second into the video, as a JPEG file in the asset directory.
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/ffmpeg/args.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/ffmpeg/frame.h"
#include "lib/sys/gpu/utf8.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg {

namespace {

// Drains the child's output, then waits for it; true when the wait itself failed.
bool drain_and_wait(const std::shared_ptr<rt::Child>& child) {
  std::vector<rt::UniqueFd> fds;
  fds.push_back(child->take_stdout());
  fds.push_back(child->take_stderr());
  frame::drain(std::move(fds));
  return !child->wait().has_value();
}

}  // namespace

asio::awaitable<Result<domain::VideoThumbnail>> FFMPEG::generate_video_thumbnail(
    std::string video_path) const {
  struct stat st;
  if (::stat(video_path.c_str(), &st) != 0) co_return std::unexpected(std::string(kFileMissing));

  const std::string id = rt::random_id(21);
  const std::string name = fmt::format("{}.jpg", id);
  const std::string output = text::lossy_utf8((asset_dir_ / name).native());

  shell::SidecarCommand command = sidecar_command_;
  // "-update 1": one picture written at exactly this path. Without it the image writer reads
  // the name as a numbered-sequence pattern, and a "%d" in the data folder's path would send
  // the picture elsewhere.
  command.args({"-i", input_argument(video_path), "-ss", "00:00:01.00", "-vframes", "1", "-update",
                "1", output, "-y"});
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<rt::Child> child = std::move(*spawned);

  auto window = app_handle_.get_window(shell::kMainWindow);
  if (!window) {
    co_await frame::kill_and_reap(child);
    co_return std::unexpected(std::string(kNoMainWindow));
  }
  const shell::EventId destroyed_listener = window->listen(
      shell::kWindowDestroyed, [child](const shell::Event&) { frame::kill_child(*child); });

  auto wait = [child] { return drain_and_wait(child); };
  bool wait_failed = co_await rt::spawn_blocking(std::move(wait));

  window->unlisten(destroyed_listener);
  frame::kill_child(*child);
  if (wait_failed) co_return std::unexpected(std::string("Video is corrupted."));
  co_return domain::VideoThumbnail{id, name, output};
}

}  // namespace ffmpeg
