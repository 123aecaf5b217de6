/*
 * Declares the four video commands. Each takes the app handle by value and returns an awaitable.
 * Every command answers a Result carrying an error text, except the encoder list, which answers a
 * plain vector.
 */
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
#include "lib/ffmpeg/ffmpeg.h"
#include "platform/shell/app.h"

namespace commands {

// The decoded arguments of compress_video are the transcode job itself.
using CompressVideoArgs = ffmpeg::VideoJob;

asio::awaitable<Result<domain::VideoCompressionResult>> compress_video(shell::AppHandle app,
                                                                       CompressVideoArgs args);
asio::awaitable<Result<domain::VideoInfo>> get_video_info(shell::AppHandle app,
                                                          std::string video_path);
asio::awaitable<Result<domain::VideoThumbnail>> generate_video_thumbnail(shell::AppHandle app,
                                                                         std::string video_path);
// The encoder list has no error case, so it returns the vector directly.
asio::awaitable<std::vector<domain::EncoderOption>> get_available_video_encoders(
    shell::AppHandle app);

}  // namespace commands
