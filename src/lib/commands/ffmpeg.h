#pragma once
// Video commands: transcode, probe, thumbnail, encoder list.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/commands/result.h"
#include "lib/domain/records.h"
#include "platform/shell/app.h"

namespace commands {

struct CompressVideoArgs {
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

asio::awaitable<Result<domain::VideoCompressionResult>> compress_video(shell::AppHandle app,
                                                                       CompressVideoArgs args);
asio::awaitable<Result<domain::VideoInfo>> get_video_info(shell::AppHandle app,
                                                          std::string video_path);
asio::awaitable<Result<domain::VideoThumbnail>> generate_video_thumbnail(shell::AppHandle app,
                                                                         std::string video_path);
asio::awaitable<std::vector<domain::EncoderOption>> get_available_video_encoders(
    shell::AppHandle app);

}  // namespace commands
