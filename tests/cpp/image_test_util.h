#pragma once
// Helpers for the image tests: a scratch folder, an independent decoder (ImageMagick) and the
// corpus.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"

namespace image_test {

inline std::string corpus(const std::string& rel) { return testing_support::corpus_file(rel).string(); }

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

// Runs `work` in a child process and gives how far its resident memory rose above what it
// started with, in MiB (-1 when the child could not report). The test process's own peak, set
// by earlier tests, does not count.
inline long memory_rise_mib(const std::function<void()>& work) {
  auto kib = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return 0L;
  };
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the current size
    long start = kib("VmRSS:");
    work();
    long rise = (kib("VmHWM:") - start) / 1024;
    (void)!::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  long rise = -1;
  if (pid < 0 || ::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return rise;
}

}  // namespace image_test
