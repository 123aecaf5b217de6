/*
 * Video command handlers. compress_video, get_video_info and generate_video_thumbnail each build
 * an ffmpeg::FFMPEG wrapper from the app handle, pass on a failed creation as their error, and
 * otherwise forward to the wrapper's method of the same name. compress_video first purges stale
 * files from the wrapper's asset directory. The encoder list needs no wrapper: it asks the sidecar
 * plugin, runs detection on the blocking pool and maps each encoder to an option record.
 */
#include "lib/commands/ffmpeg.h"

#include "lib/ffmpeg/ffmpeg.h"
#include "lib/fs/fs.h"
#include "platform/runtime/log.h"
#include "platform/runtime/runtime.h"

namespace commands {

asio::awaitable<Result<domain::VideoCompressionResult>> compress_video(shell::AppHandle app,
                                                                       CompressVideoArgs args) {
  // A failed creation ends the command here, and its error text becomes the result unchanged.
  auto wrapper = co_await ffmpeg::FFMPEG::create(std::move(app));
  if (!wrapper) co_return std::unexpected(wrapper.error());
  // Old outputs go first, even when the request turns out to be invalid.
  auto purged = co_await fs::delete_stale_files(wrapper->get_asset_dir(), ffmpeg::kStaleAgeMs);
  // A failed purge is ignored, since only success is logged, and the transcode goes ahead either
  // way.
  if (purged)
    logging::debug("lib::commands::ffmpeg", "[main] Stale files deleted. Number of deleted files = {}",
                   purged->size());
  co_return co_await wrapper->compress_video(std::move(args));
}

asio::awaitable<Result<domain::VideoInfo>> get_video_info(shell::AppHandle app,
                                                          std::string video_path) {
  auto wrapper = co_await ffmpeg::FFMPEG::create(std::move(app));
  if (!wrapper) co_return std::unexpected(wrapper.error());
  co_return co_await wrapper->get_video_info(std::move(video_path));
}

asio::awaitable<Result<domain::VideoThumbnail>> generate_video_thumbnail(shell::AppHandle app,
                                                                         std::string video_path) {
  auto wrapper = co_await ffmpeg::FFMPEG::create(std::move(app));
  if (!wrapper) co_return std::unexpected(wrapper.error());
  co_return co_await wrapper->generate_video_thumbnail(std::move(video_path));
}

asio::awaitable<std::vector<domain::EncoderOption>> get_available_video_encoders(
    shell::AppHandle app) {
  const shell::SidecarPlugin* plugin = app.sidecar_plugin();
  // A missing plugin is treated as a broken invariant, not as an error result, because this
  // command has no error channel.
  if (!plugin) shell::invariant_failed("the sidecar plugin is not registered");
  // Libx264 alone is the answer when no sidecar is found.
  std::vector<gpu::HwEncoder> list{gpu::HwEncoder::Libx264};
  // Without a sidecar the caches stay empty, so that a later call can try again.
  if (plugin->sidecar(gpu::kSidecarName)) {
    // A named local: GCC 12 miscompiles a capturing lambda made inside a co_await expression.
    auto detect = [app] { return gpu::cached_available_encoders(app); };
    // The detected list replaces the default entirely; it does not add to it.
    list = co_await rt::spawn_blocking(std::move(detect));
  }
  std::vector<domain::EncoderOption> options;
  // Options keep the order of the encoder list.
  for (gpu::HwEncoder e : list) options.push_back(gpu::to_encoder_option(e));
  co_return options;
}

}  // namespace commands
