#pragma once
// A shell without a window system: windows are labels with back-end listeners, events the back
// end emits go to a sink, and dialogs answer from a queue. Tests and the test host run the real
// back end on it, and the platform commands the program's shell runs (platform.h).
#include <deque>
#include <map>
#include <mutex>

#include "platform/shell/app.h"
#include "platform/shell/invoke.h"
#include "platform/shell/platform.h"

namespace shell {

class HeadlessApp : public PlatformShell, public std::enable_shared_from_this<HeadlessApp> {
 public:
  struct Options {
    std::filesystem::path sidecar_dir = executable_dir();
    std::vector<std::string> windows = {kMainWindow};
    bool fs_plugin = true;
    bool sidecar_plugin = true;
    // The allowed-command list: whether a platform command (key) may be called from the page of
    // a window (label). Without one, no platform command is allowed.
    std::function<bool(const std::string& key, const std::string& window)> allowed_commands;
  };
  static std::shared_ptr<HeadlessApp> create(Options options);
  static std::shared_ptr<HeadlessApp> create() { return create(Options{}); }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Every event for the page (the back end's, and the page's own emits): the target label (""
  // for all) and the event.
  using Sink = std::function<void(const std::string& target, const Event& event)>;
  void set_event_sink(Sink sink);

  // An event from the page to the back-end listeners of one window.
  void emit_to_window(const std::string& label, const std::string& event,
                      const std::string& payload);
  // Raises kWindowDestroyed on the window's listeners, then removes the window.
  void destroy_window(const std::string& label);

  // The answer of the next open or save dialog (a path, a list of paths, or null for a cancel);
  // with none queued a dialog answers null, as when the user cancels.
  void push_dialog_answer(nlohmann::json answer);
  // A platform command from the page of `window`, as the program's shell runs it.
  void run_platform(const std::string& command, const InvokeBody& body, const Responder& respond,
                    const std::string& window = kMainWindow) {
    run_platform_command(*this, window, command, body, respond);
  }
  // The local file protocol's scope: what the page's image and video elements may load.
  FsScope& asset_scope() { return asset_scope_; }

  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const std::string& payload) override;
  FsScope* fs_scope() override { return options_.fs_plugin ? &scope_ : nullptr; }
  const SidecarPlugin* sidecar_plugin() override {
    return options_.sidecar_plugin ? &sidecar_ : nullptr;
  }

  // PlatformShell
  const PackageInfo& package() const override { return package_info(); }
  bool has_plugin(Plugin p) const override;
  bool command_allowed(const std::string& key, const std::string& window) const override;
  void allow_chosen(const std::string& path, bool directory, bool recursive) override;
  void show_dialog(DialogRequest request, Responder respond) override;
  void emit_from_page(const std::optional<std::string>& label, const std::string& event,
                      const std::string& payload) override;
  bool run_own_command(const std::string&, const nlohmann::json&, const Responder&) override {
    return false;
  }

 private:
  class HeadlessWindow;
  explicit HeadlessApp(Options options);
  void deliver(const std::string& target, const Event& event);

  Options options_;
  FsScope scope_;
  FsScope asset_scope_;
  SidecarPlugin sidecar_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  Sink sink_;
  std::deque<nlohmann::json> dialog_answers_;
};

}  // namespace shell
