// Clearing the asset directory: every file directly inside it, sub-folders left alone.
#include "lib/commands/fs.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/fs/fs.h"

namespace commands {

asio::awaitable<Result<void>> delete_cache(shell::AppHandle app) {
  auto wrapper = co_await ffmpeg::FFMPEG::create(std::move(app));
  if (!wrapper) co_return std::unexpected(wrapper.error());
  auto removed = co_await fs::delete_stale_files(wrapper->get_asset_dir(), 0);
  if (!removed) co_return std::unexpected(removed.error());
  co_return Result<void>{};
}

}  // namespace commands
