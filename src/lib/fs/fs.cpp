#include "lib/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/imgcodec/dimensions.h"
#include "platform/runtime/child.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/temp_files.h"

namespace fs {

namespace stdfs = std::filesystem;

namespace {

std::mutex clock_mutex;
Clock clock_override;

std::chrono::system_clock::time_point now() {
  std::lock_guard lock(clock_mutex);
  return clock_override ? clock_override() : std::chrono::system_clock::now();
}

// Generic answers of the detector say nothing about the content.
bool is_generic(std::string_view mime) {
  return mime.starts_with("text/") || mime.starts_with("inode/") ||
         mime == "application/octet-stream" || mime == "application/x-empty";
}

bool is_special(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

std::string detect_mime(const std::string& path) {
  // Without blocking: a pipe or device swapped in after the caller's check must not stall us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  char buf[8192];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) return "";
  // A cookie per thread: the detector is not thread-safe, and loading its database is costly.
  struct Cookie {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ELF);
    bool loaded = m && magic_load(m, nullptr) == 0;
    ~Cookie() {
      if (m) magic_close(m);
    }
  };
  thread_local Cookie cookie;
  if (!cookie.loaded) return "";
  const char* mime = magic_buffer(cookie.m, buf, got);
  if (!mime || is_generic(mime)) return "";
  return mime;
}

}  // namespace

std::expected<void, std::string> create_dir_all(const std::string& dir) {
  if (dir.empty()) return std::unexpected(rt::os_error_text(ENOENT));
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(rt::os_error_text(errno));
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(rt::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(rt::os_error_text(EEXIST));
  return {};
}

void set_clock_for_tests(Clock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

std::expected<stdfs::path, std::string> setup_app_data_dir(const shell::AppHandle& app) {
  shell::FsScope* scope = app.fs_scope();
  if (!scope) shell::invariant_failed("the file-system plugin is not registered");
  auto data = app.path().app_data_dir();
  if (!data) return std::unexpected(data.error());
  (void)scope->allow_directory(*data, true);  // a refusal only narrows what the page may read
  std::string assets = fmt::format("{}/assets", data->string());
  if (auto made = create_dir_all(assets); !made) return std::unexpected(made.error());
  return *data;
}

std::string file_name_of(const std::string& path) {
  // The last component once trailing separators and "." components are set aside; none when
  // that component is "..".
  std::string last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  return last == ".." ? "" : last;
}

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::expected<void, std::string> refuse_special_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && is_special(st.st_mode))
    return std::unexpected(std::string(kSpecialFile));
  return {};
}

std::expected<domain::FileMetadata, std::string> get_file_metadata(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(kFileDoesNotExist));
  std::string name = file_name_of(path);
  // Only regular files are read for their type: pipes, sockets and devices answer at once.
  std::string mime = S_ISREG(st.st_mode) ? detect_mime(path) : "";
  return domain::FileMetadata{path, name, std::move(mime), extension_of(name),
                              static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> get_image_dimension(
    const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(kImageDoesNotExist));
  return imgcodec::read_dimensions(path);
}

namespace {

std::unexpected<std::string> os_error(int err) { return std::unexpected(rt::os_error_text(err)); }

// The source, open for reading with blocking reads: a regular file, or the error that a copy
// of it gives.
std::expected<rt::UniqueFd, std::string> open_source(const std::string& from, struct stat& st) {
  rt::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return os_error(errno);
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kSpecialFile));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  return in;
}

// Copies with plain reads and writes to the end of the source, whatever size it reports (files
// of procfs and the like read as size 0), so that each failure is the system's own error of
// the step that failed (a full disk is ENOSPC, not a generic I/O error). Then `out` takes the
// source's permission bits.
std::expected<void, std::string> copy_data(int in, int out, mode_t mode) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return os_error(errno);
      done += put;
    }
  }
  if (::fchmod(out, mode & 07777) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> copy_now(const std::string& from, const std::string& to) {
  struct stat st;
  auto in = open_source(from, st);
  if (!in) return std::unexpected(in.error());
  rt::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!out) return os_error(errno);
  if (auto copied = copy_data(in->get(), out.get(), st.st_mode); !copied) return copied;
  // Some file systems report a full disk or a lost connection only when the file is closed.
  if (::close(out.release()) != 0) return os_error(errno);
  return {};
}

std::atomic<bool> unnamed_temporaries{true};

// The folder a file is made in, for O_TMPFILE and the final fsync.
std::string folder_of(const std::string& path) {
  std::string dir = stdfs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A hidden sibling of `to`: the rename over `to` stays on one file system. Its name has a
// fixed, short length, so any name that `to` may have leaves room for it.
std::string temp_beside(const std::string& to) {
  return (stdfs::path(folder_of(to)) / (".kestrel-" + rt::random_id(10) + ".part")).string();
}

// Gives the unnamed file `fd` the name `path`; fails with EEXIST when `path` is taken.
bool link_unnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without CAP_DAC_READ_SEARCH the descriptor is named through procfs instead.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void sync_folder(const std::string& dir) {
  rt::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// The copy is made in a file of the target's folder that has no name (O_TMPFILE) until it is
// complete and on the disk: an interrupted copy, even by SIGKILL, leaves nothing behind, and
// `to` changes in one step. Where the file system cannot make such a file, the copy goes to a
// hidden sibling that a stop signal removes. Where the folder takes no new entry at all (no
// permission), an existing `to` is written in place, as a plain copy writes it.
std::expected<void, std::string> copy_whole_now(const std::string& from, const std::string& to) {
  struct stat st;
  auto in = open_source(from, st);
  if (!in) return std::unexpected(in.error());
  const std::string dir = folder_of(to);
  // A folder that takes no new entry still lets an existing `to` be written, as a plain copy
  // writes it. Any other failure to make the temporary (a full disk) is answered: `to` is never
  // truncated for a copy that cannot be made.
  auto in_place = [&](int err) -> std::expected<void, std::string> {
    struct stat ts;
    if ((err != EACCES && err != EPERM) || ::stat(to.c_str(), &ts) != 0) return os_error(err);
    return copy_now(from, to);
  };

  rt::UniqueFd out;
  if (unnamed_temporaries) {
    out.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    // EISDIR: a kernel that does not know O_TMPFILE.
    if (!out && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return in_place(errno);
  }
  std::optional<rt::RemoveOnStop> named;  // the hidden sibling, once there is one
  std::string temp;
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (!temp.empty()) ::unlink(temp.c_str());
    return os_error(err);
  };
  const bool unnamed = static_cast<bool>(out);
  if (!unnamed) {
    temp = temp_beside(to);
    named.emplace(temp);
    out.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out) {
      int err = errno;
      temp.clear();
      return in_place(err);
    }
  }
  if (auto copied = copy_data(in->get(), out.get(), st.st_mode); !copied) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return copied;
  }
  // On the disk before it takes the place of `to`: the source is removed next.
  if (::fsync(out.get()) != 0) return fail(errno);
  if (unnamed) {
    if (!link_unnamed(out.get(), to)) {
      if (errno != EEXIST) return fail(errno);
      // No link replaces a file: a hidden name first, then a rename over `to`.
      temp = temp_beside(to);
      named.emplace(temp);
      if (!link_unnamed(out.get(), temp)) {
        int err = errno;
        temp.clear();
        return fail(err);
      }
    }
    out.reset();
  } else if (::close(out.release()) != 0) {
    return fail(errno);
  }
  if (!temp.empty() && ::rename(temp.c_str(), to.c_str()) != 0) return fail(errno);
  sync_folder(dir);
  return {};
}

std::expected<std::vector<std::string>, std::string> purge_now(const std::string& folder,
                                                                std::uint64_t max_age_ms) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(rt::os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const auto reference = now();
  const __int128 ref_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch()).count();
  const __int128 max_ns = static_cast<__int128>(max_age_ms) * 1'000'000;
  std::vector<std::string> removed;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(rt::os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct statx sx;
    if (::statx(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &sx) != 0)
      return std::unexpected(rt::os_error_text(errno));
    if (!S_ISREG(sx.stx_mode)) continue;
    if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) continue;
    __int128 birth_ns = static_cast<__int128>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
    __int128 age = birth_ns > ref_ns ? 0 : ref_ns - birth_ns;
    if (age <= max_ns) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) return std::unexpected(rt::os_error_text(errno));
    removed.push_back((stdfs::path(folder) / std::string(name)).string());
  }
  return removed;
}

}  // namespace

// Each blocking job is built as a named local before it is awaited: GCC 12 destroys temporaries
// inside a co_await operand twice.
asio::awaitable<std::expected<void, std::string>> copy_file(std::string from, std::string to) {
  auto job = [from = std::move(from), to = std::move(to)] { return copy_now(from, to); };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> copy_file_whole(std::string from, std::string to) {
  auto job = [from = std::move(from), to = std::move(to)] { return copy_whole_now(from, to); };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

void set_unnamed_temporaries_for_tests(bool allowed) { unnamed_temporaries = allowed; }

asio::awaitable<std::expected<void, std::string>> delete_file(std::string path) {
  auto job = [path = std::move(path)]() -> std::expected<void, std::string> {
    if (::unlink(path.c_str()) != 0) return std::unexpected(rt::os_error_text(errno));
    return {};
  };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> delete_stale_files(
    std::string folder, std::uint64_t max_age_ms) {
  auto job = [folder = std::move(folder), max_age_ms] { return purge_now(folder, max_age_ms); };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace fs
