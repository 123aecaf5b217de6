#include "lib/commands/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "lib/fs/fs.h"
#include "platform/runtime/child.h"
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

// Where writing to `to` lands: a symbolic link there is followed (through chains of links, as
// opening it would), so that the link stays and its target gets the content.
Result<std::string> resolve_links(std::string to) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(to.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return to;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(to.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(rt::os_error_text(errno));
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) return std::unexpected(rt::os_error_text(ENOENT));
    if (target.front() != '/') target = (stdfs::path(to).parent_path() / target).string();
    to = std::move(target);
  }
  return std::unexpected(rt::os_error_text(ELOOP));
}

// An existing `to` must take writing as a plain copy would write it: a read-only file, a
// folder or a read-only volume fail here, with the error that copy would give.
Result<void> check_writable(const std::string& to) {
  struct stat st;
  if (::stat(to.c_str(), &st) != 0) return {};
  if (auto regular = fs::refuse_special_file(to); !regular) return regular;
  int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(rt::os_error_text(errno));
  ::close(fd);
  return {};
}

}  // namespace

// The copy replaces `to` only when it is complete (fs::copy_file_whole), so a failed copy
// never costs the user an existing file at `to` nor leaves a partial one behind.
asio::awaitable<Result<void>> move_file(std::string from, std::string to) {
  // Empty: no file to write, where a plain copy would fail to open one.
  if (to.empty()) co_return std::unexpected(rt::os_error_text(ENOENT));
  // The path that writing to `to` reaches; nothing when that is `from` itself.
  auto prepare = [from, to]() -> Result<std::optional<std::string>> {
    if (auto regular = fs::refuse_special_file(from); !regular) return std::unexpected(regular.error());
    auto target = resolve_links(to);
    if (!target) return std::unexpected(target.error());
    if (same_file(from, *target)) return std::nullopt;  // nothing to move: the file stays
    if (auto writable = check_writable(*target); !writable) return std::unexpected(writable.error());
    return std::optional<std::string>(std::move(*target));
  };
  auto target = co_await rt::spawn_blocking(std::move(prepare));
  if (!target) co_return std::unexpected(target.error());
  if (!*target) co_return Result<void>{};
  auto copied = co_await fs::copy_file_whole(from, **target);
  if (!copied) co_return std::unexpected(copied.error());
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
