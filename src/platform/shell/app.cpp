#include "platform/shell/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"

namespace shell {

namespace fs = std::filesystem;

const PackageInfo& package_info() {
  static const PackageInfo info{"Kestrelshrink", KESTREL_VERSION, "com.kestrelshrink.app"};
  return info;
}

namespace {

std::function<std::optional<std::string>()> user_database_home_override;

// The home folder that the user database names for the process's user, as the usual home lookup
// falls back to when HOME is unset or empty.
std::optional<std::string> user_database_home() {
  if (user_database_home_override) return user_database_home_override();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw, *found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !pw.pw_dir || pw.pw_dir[0] == '\0') return std::nullopt;
    return std::string(pw.pw_dir);
  }
}

}  // namespace

void PathResolver::set_user_database_home_for_tests(
    std::function<std::optional<std::string>()> lookup) {
  user_database_home_override = std::move(lookup);
}

std::optional<fs::path> PathResolver::data_dir() {
  // An XDG directory must be absolute to count; otherwise the next rule applies. So does a
  // folder whose path is not UTF-8 text: both sides of the back end name their folders by the
  // path's text (the image side formats it, the video side answers it to the page), so such a
  // folder could not be found again under that text.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/' && text::is_valid_utf8(xdg))
    return fs::path(xdg);
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME"); env && env[0] != '\0') home = env;
  else home = user_database_home();
  if (home && text::is_valid_utf8(*home)) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::expected<fs::path, std::string> PathResolver::app_data_dir() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::string(kUnknownPath));
  return *dir / package_info().identifier;
}

namespace {

// The path with "..", "." and symbolic links resolved as far as it exists; the rest is
// normalised lexically.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

bool is_within(const fs::path& child, const fs::path& dir) {
  auto c = child.begin(), d = dir.begin();
  for (; d != dir.end(); ++d, ++c) {
    if (d->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *d) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> FsScope::allow_directory(const fs::path& dir, bool recursive) {
  std::lock_guard lock(mutex_);
  entries_.push_back({resolve(dir), true, recursive});
  return {};
}

void FsScope::allow_file(const fs::path& file) {
  std::lock_guard lock(mutex_);
  entries_.push_back({resolve(file), false, false});
}

bool FsScope::is_allowed(const fs::path& path) const {
  fs::path p = resolve(path);
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (!e.directory) {
      if (p == e.path) return true;
      continue;
    }
    if (p == e.path) return true;
    if (!is_within(p, e.path)) continue;
    if (e.recursive) return true;
    if (p.parent_path() == e.path) return true;  // direct children only
  }
  return false;
}

std::expected<std::shared_ptr<rt::Child>, std::string> SidecarCommand::spawn() const {
  return rt::Child::spawn({program_.string(), args_, true, true, true});
}

std::expected<rt::Output, std::string> SidecarCommand::output() const {
  return rt::run_to_end({program_.string(), args_, true, true, true});
}

SidecarPlugin::SidecarPlugin(fs::path dir) : dir_(std::move(dir)) {}

std::expected<SidecarCommand, std::string> SidecarPlugin::sidecar(const std::string& name) const {
  fs::path program = dir_ / name;
  if (access(program.c_str(), X_OK) != 0)
    return std::unexpected(
        fmt::format("failed to prepare sidecar {}: {}", program.string(), rt::os_error_text(errno)));
  return SidecarCommand(program);
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

void AppHandle::spawn(asio::awaitable<void> task) const { rt::Runtime::get().spawn(std::move(task)); }

void invariant_failed(const char* what) {
  std::fprintf(stderr, "kestrelshrink: broken set-up: %s\n", what);
  std::abort();
}

}  // namespace shell
