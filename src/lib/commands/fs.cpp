#include "lib/commands/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fs/fs.h"
#include "platform/runtime/child.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"

namespace commands {

namespace stdfs = std::filesystem;

asio::awaitable<Result<domain::FileMetadata>> get_file_metadata(std::string file_path) {
  co_return fs::get_file_metadata(file_path);
}

asio::awaitable<Result<std::pair<std::uint32_t, std::uint32_t>>> get_image_dimension(
    std::string image_path) {
  co_return fs::get_image_dimension(image_path);
}

namespace {

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A sibling of `to`, so that the final rename stays on one file system.
std::string temp_beside(const std::string& to) {
  stdfs::path target(to);
  std::string name = "." + target.filename().string() + ".kestrel-" + rt::random_id(10) + ".part";
  return (target.parent_path() / name).string();
}

}  // namespace

// The copy goes to a temporary sibling of `to` that is renamed over it only when complete, so
// a failed copy never costs the user an existing file at `to` nor leaves a partial one behind.
asio::awaitable<Result<void>> move_file(std::string from, std::string to) {
  if (same_file(from, to)) co_return Result<void>{};
  std::string temp = temp_beside(to);
  auto copied = co_await fs::copy_file(from, temp);
  if (!copied) {
    co_await fs::delete_file(temp);
    co_return std::unexpected(copied.error());
  }
  auto rename = [temp, to]() -> Result<void> {
    if (::rename(temp.c_str(), to.c_str()) != 0) return std::unexpected(rt::os_error_text(errno));
    return {};
  };
  auto renamed = co_await rt::spawn_blocking(std::move(rename));
  if (!renamed) {
    co_await fs::delete_file(temp);
    co_return std::unexpected(renamed.error());
  }
  auto removed = co_await fs::delete_file(from);
  co_return removed;
}

asio::awaitable<Result<void>> delete_file(std::string path) {
  auto removed = co_await fs::delete_file(std::move(path));
  co_return removed;
}

asio::awaitable<Result<void>> create_directory(std::string path) {
  auto job = [path = std::move(path)] { return fs::create_dir_all(path); };
  auto made = co_await rt::spawn_blocking(std::move(job));
  co_return made;
}

}  // namespace commands
