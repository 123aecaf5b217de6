#pragma once
// Shared helpers of the back-end tests: temporary folders, a headless app whose data folder is
// inside one, and a synchronous call through the router.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "corpus.h"
#include "main/router.h"
#include "platform/shell/headless.h"

namespace testing_support {

namespace stdfs = std::filesystem;

inline stdfs::path corpus(const std::string& rel) { return corpus_file(rel); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "ks-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  stdfs::path path_;
};

inline void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the user's data directory at a temporary folder for the life of the object.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const stdfs::path& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  std::optional<std::string> old_;
};

struct Answer {
  bool handled;
  shell::Reply reply;
};

// Calls a command through the router and waits for its one reply.
inline Answer call(const shell::AppHandle& app, const std::string& command, shell::InvokeBody body) {
  auto done = std::make_shared<std::promise<shell::Reply>>();
  auto answered = done->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  shell::Invoke invoke{command, std::move(body), app, shell::kMainWindow,
                       [done, count](shell::Reply r) {
                         if (count->fetch_add(1) == 0) done->set_value(std::move(r));
                         else ADD_FAILURE() << "a second reply";
                       }};
  if (!app::route(invoke)) return {false, {}};
  if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not answer";
    return {true, {false, "timeout"}};
  }
  return {true, answered.get()};
}

inline Answer call(const shell::AppHandle& app, const std::string& command, const char* json_text) {
  return call(app, command, nlohmann::json::parse(json_text));
}

}  // namespace testing_support
