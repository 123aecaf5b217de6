#pragma once
// The narrow interface through which the back end reaches the web-view application shell: the
// path resolver, the managed states of the plugins (file-system scope, sidecar commands),
// windows by label with their event listeners, events to the page, and task spawning. Two shells
// implement it: the GTK one (the program) and a headless one (tests and the test host).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/child.h"

namespace shell {

inline constexpr const char* kMainWindow = "main";
// Raised on a window's back-end listeners when the window is destroyed.
inline constexpr const char* kWindowDestroyed = "WindowDestroyed";

// The package identity compiled into the program.
struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};
const PackageInfo& package_info();

// The shell's error texts.
inline constexpr const char* kUnknownPath = "unknown path";

class PathResolver {
 public:
  // The user's standard data directory: $XDG_DATA_HOME, else <home>/.local/share, the home
  // folder being $HOME or, when that is unset or empty, the user database's; nothing when there
  // is no home folder. Paths that are not UTF-8 text are passed over.
  static std::optional<std::filesystem::path> data_dir();
  // Replaces the user database's answer (tests: a user without a home folder).
  static void set_user_database_home_for_tests(std::function<std::optional<std::string>()> lookup);
  // data_dir() / identifier, or kUnknownPath.
  static std::expected<std::filesystem::path, std::string> app_data_dir();
};

// The file-system plugin's scope: the folders and files that platform file access (folder
// listing, the local file protocol) may reach. Thread-safe.
class FsScope {
 public:
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive);
  void allow_file(const std::filesystem::path& file);
  // Resolves the path ("..", symbolic links) before it checks it.
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::filesystem::path path;
    bool directory;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A prepared sidecar command: the program beside the executable and its arguments so far.
class SidecarCommand {
 public:
  explicit SidecarCommand(std::filesystem::path program) : program_(std::move(program)) {}
  SidecarCommand& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  SidecarCommand& args(const std::vector<std::string>& as) {
    args_.insert(args_.end(), as.begin(), as.end());
    return *this;
  }
  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // All three streams piped.
  std::expected<std::shared_ptr<rt::Child>, std::string> spawn() const;
  // Runs to the end with standard input closed, collecting both outputs.
  std::expected<rt::Output, std::string> output() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// The sidecar-process plugin's state.
class SidecarPlugin {
 public:
  // The folder that sidecars are looked up in: the executable's own folder unless replaced.
  explicit SidecarPlugin(std::filesystem::path dir);
  // Prepares the named sidecar, or fails when it is not there or cannot be run.
  std::expected<SidecarCommand, std::string> sidecar(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

// The folder of the running executable.
std::filesystem::path executable_dir();

using EventId = std::uint32_t;
struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Back-end listeners of events addressed to this window (from the page's emit_to, or raised
  // by the shell, such as kWindowDestroyed). Handlers run on the shell's event thread.
  virtual EventId listen(const std::string& event, EventHandler handler) = 0;
  virtual void unlisten(EventId id) = 0;
  // Sends an event to every listener (the page's and the back end's); `payload` is JSON text.
  virtual std::expected<void, std::string> emit(const std::string& event,
                                                const std::string& payload) = 0;
};

// What one shell implementation provides. The back end holds it through AppHandle.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // To every listener of every window and to the page.
  virtual void emit(const std::string& event, const std::string& payload) = 0;
  // nullptr when the plugin is not registered.
  virtual FsScope* fs_scope() = 0;
  virtual const SidecarPlugin* sidecar_plugin() = 0;
};

// A cheap, copyable handle on the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}
  std::shared_ptr<Window> get_window(const std::string& label) const {
    return app_->get_window(label);
  }
  void emit(const std::string& event, const std::string& payload) const {
    app_->emit(event, payload);
  }
  FsScope* fs_scope() const { return app_->fs_scope(); }
  const SidecarPlugin* sidecar_plugin() const { return app_->sidecar_plugin(); }
  PathResolver path() const { return {}; }
  // Starts a task on the task runtime; nobody joins it.
  void spawn(asio::awaitable<void> task) const;
  App* get() const { return app_.get(); }

 private:
  std::shared_ptr<App> app_;
};

// A platform invariant that failed: the program's set-up is broken (a plugin state missing). No
// ordinary input leads here.
[[noreturn]] void invariant_failed(const char* what);

}  // namespace shell
