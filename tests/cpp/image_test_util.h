#pragma once
// Helpers for the image tests: a scratch folder, an independent decoder (ImageMagick) and the
// corpus.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace image_test {

inline std::string corpus(const std::string& rel) { return std::string(KS_CORPUS_DIR) + "/" + rel; }

// A fresh folder under the system's temporary folder, removed with the object.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/ks-image-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::vector<std::string> files(const std::string& sub = "") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ / sub, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What ImageMagick sees: one line per frame, "FORMAT WIDTHxHEIGHT COLORSPACE".
struct Identified {
  std::string format;
  int frames = 0;
  int width = 0, height = 0;
  std::string colorspace;
};
inline Identified identify(const std::string& path) {
  std::string out = run("identify -format '%m %w %h %[colorspace] %W %H\\n' '" + path + "' 2>/dev/null");
  Identified id;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    char fmt[32] = {0}, cs[32] = {0};
    int w = 0, h = 0, pw = 0, ph = 0;
    if (std::sscanf(line.c_str(), "%31s %d %d %31s %d %d", fmt, &w, &h, cs, &pw, &ph) >= 3) {
      // Animations report each frame's rectangle; the page is the canvas.
      std::string f = fmt;
      if ((f == "GIF" || f == "WEBP") && pw > 0 && ph > 0) w = pw, h = ph;
      if (id.frames == 0) {
        id.format = fmt;
        id.width = w;
        id.height = h;
        id.colorspace = cs;
      }
      ++id.frames;
    }
  }
  return id;
}

}  // namespace image_test
