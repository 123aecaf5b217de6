#pragma once
// FFMPEG: the transcoder sidecar wrapped for one command call, with its three runs (transcode
// with progress and cancel, thumbnail, probe), the choice of the encoder for a transcode and the
// filter text built from the page's edit steps.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/domain/records.h"
#include "lib/sys/gpu/encoder.h"
#include "platform/shell/app.h"

namespace ffmpeg {

template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr const char* kFileMissing = "File does not exist in given path.";
inline constexpr const char* kNoMainWindow = "Could not attach to main window";
inline constexpr const char* kCancelled = "CANCELLED";
inline constexpr const char* kInvalidExtension = "Invalid convert to extension.";
inline constexpr const char* kInvalidVideoId =
    "Invalid video id: it must not contain \"/\" or a NUL byte.";
inline constexpr const char* kAppDirNotSetUp = "Application app directory is not setup correctly.";
inline constexpr const char* kCancelEvent = "CancelInProgressCompression";
inline constexpr const char* kProgressEvent = "VideoCompressionProgress";
inline constexpr std::uint64_t kStaleAgeMs = 86'400'000;  // 24 hours

// What one transcode is asked to do (the command's decoded arguments).
struct VideoJob {
  std::string video_path;
  std::string convert_to_extension;
  std::optional<std::string> preset_name;
  std::optional<std::string> preferred_encoder;
  std::optional<std::string> video_id;
  bool should_mute_video = false;
  std::uint16_t quality = 101;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::string> fps;
  std::optional<std::vector<nlohmann::json>> transforms_history;
};

struct EncoderChoice {
  gpu::HwEncoder encoder;
  bool fell_back_to_cpu;
  bool operator==(const EncoderChoice&) const = default;
};

class FFMPEG {
 public:
  // Prepares the sidecar and finds the asset directory; the first call in a process also runs
  // the encoder detection (on the blocking pool).
  static asio::awaitable<Result<FFMPEG>> create(shell::AppHandle app);
  // The same, blocking the calling thread.
  static Result<FFMPEG> create_blocking(shell::AppHandle app);

  // The asset directory as display text (invalid UTF-8 shown as U+FFFD).
  std::string get_asset_dir() const;
  const std::filesystem::path& asset_dir() const { return asset_dir_; }
  gpu::HwEncoder best_encoder() const { return best_encoder_; }

  // The encoder when its live test passes, else Libx264. Blocks for the test.
  gpu::HwEncoder probe_or_cpu(gpu::HwEncoder encoder) const;
  // The encoder for a transcode from the page's preferred id. Blocks for the live test.
  EncoderChoice resolve_encoder(const std::optional<std::string>& preferred) const;

  // Filter text for the rotate, flip and crop steps; the crop, when any, always comes last.
  static std::string build_ffmpeg_filters(const std::vector<nlohmann::json>& steps);

  // The transcode job: answers the result, "CANCELLED", or an error text.
  asio::awaitable<Result<domain::VideoCompressionResult>> compress_video(VideoJob job) const;
  asio::awaitable<Result<domain::VideoThumbnail>> generate_video_thumbnail(
      std::string video_path) const;
  asio::awaitable<Result<domain::VideoInfo>> get_video_info(std::string video_path) const;

 private:
  // One thumbnail run seeking to `seek`; answers false when the window was destroyed meanwhile.
  asio::awaitable<Result<bool>> write_thumbnail(std::string video_path, std::string seek,
                                                std::string output) const;

  FFMPEG(shell::AppHandle app, shell::SidecarCommand command, std::filesystem::path asset_dir,
         gpu::HwEncoder best)
      : app_handle_(std::move(app)),
        sidecar_command_(std::move(command)),
        asset_dir_(std::move(asset_dir)),
        best_encoder_(best) {}

  shell::AppHandle app_handle_;
  shell::SidecarCommand sidecar_command_;
  std::filesystem::path asset_dir_;
  gpu::HwEncoder best_encoder_;
};

}  // namespace ffmpeg
