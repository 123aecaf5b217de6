// The window-state persistence plugin: size, place, maximised, visible, decorations and full
// screen of each window, kept in a small JSON file in the user's configuration folder.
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
  // Written beside and renamed over, so a crash never leaves half a file.
  stdfs::path tmp = *file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << "\n";
    if (!out) return;
  }
  stdfs::rename(tmp, *file, ec);
}

}  // namespace shell::gtk
