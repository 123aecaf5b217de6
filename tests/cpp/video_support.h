#pragma once
// Shared helpers of the video tests: a private data folder per test, event and log capture,
// fake sidecars, and a look at this process's children.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/sys/gpu/encoder.h"
#include "platform/runtime/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/headless.h"
#include "test_support.h"

namespace video_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::corpus;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
inline stdfs::path real_sidecar_dir() { return stdfs::path(KS_BINARY_DIR) / "bin"; }

// An executable shell script standing in for the transcoder.
inline void write_script(const stdfs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::Runtime::get().block_on(std::move(task));
}

// The error text of a result, or "no error".
template <typename R>
std::string error_of(const R& r) {
  return r ? std::string("no error") : r.error();
}

// Every log record while alive.
class LogCapture {
 public:
  LogCapture() {
    id_ = logging::add_destination([this](const logging::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { logging::remove_destination(id_); }
  std::vector<logging::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  int count(const std::string& message) {
    int n = 0;
    for (auto& r : records())
      if (r.message == message) ++n;
    return n;
  }

 private:
  int id_;
  std::mutex mutex_;
  std::vector<logging::Record> records_;
};

// The events the back end emits, in order.
class EventLog {
 public:
  void attach(shell::HeadlessApp& app) {
    app.set_event_sink([this](const std::string&, const shell::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    });
  }
  std::vector<shell::Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `pred(events)` holds; false on timeout.
  template <typename P>
  bool wait_until(P pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::Event> events_;
};

// Pids of a process's children (this process's by default), zombies included.
inline std::vector<int> child_pids(int parent = ::getpid()) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_file(stdfs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == parent) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// Whether the process still runs: it exists and is not a zombie. The start time read when it
// was found guards against a reused pid.
inline std::string start_time_of(int pid) {
  std::string stat = read_file(stdfs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field, state;
  rest >> state;
  for (int i = 4; i <= 22 && rest >> field; ++i) {
  }
  return state == "Z" ? "" : field;  // field 22 is the start time
}

// A fresh data folder per test (so the asset directory is private), a headless app on it, and
// empty encoder caches.
class VideoEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    gpu::reset_caches_for_tests();
  }
  void TearDown() override {
    gpu::reset_caches_for_tests();
    fs::set_clock_for_tests(nullptr);
    if (old_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  std::shared_ptr<shell::HeadlessApp> make_app(stdfs::path sidecar_dir = real_sidecar_dir()) {
    shell::HeadlessApp::Options o;
    o.sidecar_dir = std::move(sidecar_dir);
    auto app = shell::HeadlessApp::create(o);
    auto made = fs::setup_app_data_dir(app->handle());
    EXPECT_TRUE(made.has_value()) << made.error();
    assets_ = *made / "assets";
    return app;
  }

  TempDir data_;
  stdfs::path assets_;
  std::optional<std::string> old_xdg_;
};

}  // namespace video_test
