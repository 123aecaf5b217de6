// One picture, one second into the video (or into the middle of a shorter clip), as a JPEG file
// in the asset directory.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "lib/ffmpeg/args.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/ffmpeg/frame.h"
#include "platform/text/utf8.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg {

namespace {

namespace stdfs = std::filesystem;

// Drains the child's output, then waits for it; true when the wait itself failed.
bool drain_and_wait(const std::shared_ptr<rt::Child>& child) {
  std::vector<rt::UniqueFd> fds;
  fds.push_back(child->take_stdout());
  fds.push_back(child->take_stderr());
  frame::drain(std::move(fds));
  return !child->wait().has_value();
}

// Where the retry for a clip too short for the usual picture seeks: half its probed length, at
// most one second; the first frame when the length is not known.
std::string short_clip_seek(const std::optional<std::string>& duration) {
  int h = 0, m = 0;
  double sec = 0;
  char rest = 0;
  if (!duration || std::sscanf(duration->c_str(), "%d:%d:%lf%c", &h, &m, &sec, &rest) != 3)
    return "0";
  double half = (h * 3600.0 + m * 60.0 + sec) / 2;
  if (!(half > 0)) return "0";
  return fmt::format("{:.3f}", std::min(half, 1.0));
}

}  // namespace

asio::awaitable<Result<bool>> FFMPEG::write_thumbnail(std::string video_path, std::string seek,
                                                      std::string output) const {
  shell::SidecarCommand command = sidecar_command_;
  // "-update 1": one picture written at exactly this path. Without it the image writer reads
  // the name as a numbered-sequence pattern, and a "%d" in the data folder's path would send
  // the picture elsewhere.
  command.args({"-i", input_argument(video_path), "-ss", seek, "-vframes", "1", "-update", "1",
                output, "-y"});
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<rt::Child> child = std::move(*spawned);

  auto window = app_handle_.get_window(shell::kMainWindow);
  if (!window) {
    co_await frame::kill_and_reap(child);
    co_return std::unexpected(std::string(kNoMainWindow));
  }
  auto window_gone = std::make_shared<std::atomic<bool>>(false);
  const shell::EventId destroyed_listener =
      window->listen(shell::kWindowDestroyed, [child, window_gone](const shell::Event&) {
        *window_gone = true;
        frame::kill_child(*child);
      });

  auto wait = [child] { return drain_and_wait(child); };
  bool wait_failed = co_await rt::spawn_blocking(std::move(wait));

  window->unlisten(destroyed_listener);
  frame::kill_child(*child);
  if (wait_failed) co_return std::unexpected(std::string("Video is corrupted."));
  co_return !*window_gone;
}

asio::awaitable<Result<domain::VideoThumbnail>> FFMPEG::generate_video_thumbnail(
    std::string video_path) const {
  struct stat st;
  if (::stat(video_path.c_str(), &st) != 0) co_return std::unexpected(std::string(kFileMissing));

  const std::string id = rt::random_id(21);
  const std::string name = fmt::format("{}.jpg", id);
  const std::string output = text::lossy_utf8((asset_dir_ / name).native());

  Result<bool> written = co_await write_thumbnail(video_path, "00:00:01.00", output);
  if (!written) co_return std::unexpected(written.error());
  // A clip of a second or less has no frame one second in: seek into it instead. Every longer
  // clip keeps the picture at one second.
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(asset_dir_ / name, ec);
  if (*written && (ec || size == 0)) {
    Result<domain::VideoInfo> info = co_await get_video_info(video_path);
    if (!info && info.error() == kNoMainWindow) co_return std::unexpected(info.error());
    std::string seek = short_clip_seek(info ? info->duration : std::nullopt);
    written = co_await write_thumbnail(video_path, seek, output);
    if (!written) co_return std::unexpected(written.error());
  }
  co_return domain::VideoThumbnail{id, name, output};
}

}  // namespace ffmpeg
