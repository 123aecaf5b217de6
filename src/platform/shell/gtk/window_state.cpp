// The window-state persistence plugin: size, place, maximised, visible, decorations and full
// screen of each window, kept in a small JSON file in the user's configuration folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/shell/gtk/gtk_app.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<stdfs::path> state_file(const std::string& identifier) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return stdfs::path(xdg) / identifier / "window-state.json";
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return stdfs::path(home) / ".config" / identifier / "window-state.json";
  return std::nullopt;
}

json read_all(const stdfs::path& file) {
  std::ifstream in(file);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json doc = json::parse(ss.str(), nullptr, false);
  return doc.is_object() ? doc : json::object();
}

// Writes `text` to a new `path`: true only when every byte was written, reached the disk and the
// file closed without error (some file systems report a full disk only then).
bool write_durably(const stdfs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    ok = put > 0;
    if (ok) done += static_cast<std::size_t>(put);
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// So that the rename itself survives a power cut.
void sync_folder(const stdfs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<WindowState> load_window_state(const std::string& identifier, const std::string& label) {
  auto file = state_file(identifier);
  if (!file) return std::nullopt;
  json doc = read_all(*file);
  if (!doc.contains(label) || !doc[label].is_object()) return std::nullopt;
  const json& s = doc[label];
  WindowState w;
  auto number = [&](const char* key) -> std::optional<int> {
    if (s.contains(key) && s[key].is_number_integer()) return s[key].get<int>();
    return std::nullopt;
  };
  auto flag = [&](const char* key, bool fallback) {
    return s.contains(key) && s[key].is_boolean() ? s[key].get<bool>() : fallback;
  };
  w.width = number("width").value_or(0);
  w.height = number("height").value_or(0);
  w.x = number("x");
  w.y = number("y");
  w.maximized = flag("maximized", false);
  w.visible = flag("visible", true);
  w.decorated = flag("decorated", true);
  w.fullscreen = flag("fullscreen", false);
  return w;
}

void save_window_state(const std::string& identifier, const std::string& label, const WindowState& w) {
  auto file = state_file(identifier);
  if (!file) return;
  std::error_code ec;
  stdfs::create_directories(file->parent_path(), ec);
  json doc = read_all(*file);
  json s = {{"width", w.width},         {"height", w.height},       {"maximized", w.maximized},
            {"visible", w.visible},     {"decorated", w.decorated}, {"fullscreen", w.fullscreen}};
  if (w.x && w.y) {
    s["x"] = *w.x;
    s["y"] = *w.y;
  }
  doc[label] = s;
  // Written beside and renamed over only once it is safely on the disk: a full disk or a crash
  // keeps the state saved before, never a truncated file.
  stdfs::path tmp = *file;
  tmp += ".tmp";
  if (write_durably(tmp, doc.dump(2) + "\n")) {
    if (::rename(tmp.c_str(), file->c_str()) == 0) {
      sync_folder(file->parent_path());
      return;
    }
  }
  ::unlink(tmp.c_str());
}

}  // namespace shell::gtk
