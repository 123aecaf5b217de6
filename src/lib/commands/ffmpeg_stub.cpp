// Placeholder until the video engine lands.
#include "lib/commands/ffmpeg.h"
#include "lib/commands/fs.h"

namespace commands {

namespace {
// The one error text the failing commands here return, copied into a new std::string on each call.
const char* kNotYet = "not available yet";
}

// The arguments are unnamed and ignored, and the command answers the error without doing any work.
asio::awaitable<Result<domain::VideoCompressionResult>> compress_video(shell::AppHandle,
                                                                       CompressVideoArgs) {
  co_return std::unexpected(std::string(kNotYet));
}
asio::awaitable<Result<domain::VideoInfo>> get_video_info(shell::AppHandle, std::string) {
  co_return std::unexpected(std::string(kNotYet));
}
asio::awaitable<Result<domain::VideoThumbnail>> generate_video_thumbnail(shell::AppHandle,
                                                                         std::string) {
  co_return std::unexpected(std::string(kNotYet));
}
// The encoder list cannot carry an error, so it answers an empty list.
asio::awaitable<std::vector<domain::EncoderOption>> get_available_video_encoders(shell::AppHandle) {
  co_return std::vector<domain::EncoderOption>{};
}
// delete_cache, declared in fs.h, answers the same error here.
asio::awaitable<Result<void>> delete_cache(shell::AppHandle) {
  co_return std::unexpected(std::string(kNotYet));
}

}  // namespace commands
