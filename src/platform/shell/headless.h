#pragma once
// A shell without a window system: windows are labels with back-end listeners, events the back
// end emits go to a sink, and dialogs answer from a queue. Tests and the test host run the real
// back end on it.
#include <deque>
#include <map>
#include <mutex>

#include "platform/shell/app.h"
#include "platform/shell/invoke.h"

namespace shell {

class HeadlessApp : public App, public std::enable_shared_from_this<HeadlessApp> {
 public:
  struct Options {
    std::filesystem::path sidecar_dir = executable_dir();
    std::vector<std::string> windows = {kMainWindow};
    bool fs_plugin = true;
    bool sidecar_plugin = true;
  };
  static std::shared_ptr<HeadlessApp> create(Options options);
  static std::shared_ptr<HeadlessApp> create() { return create(Options{}); }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Every event the back end emits: the target label ("" for all) and the event.
  using Sink = std::function<void(const std::string& target, const Event& event)>;
  void set_event_sink(Sink sink);

  // An event from the page to the back-end listeners of one window.
  void emit_to_window(const std::string& label, const std::string& event,
                      const std::string& payload);
  // Raises kWindowDestroyed on the window's listeners, then removes the window.
  void destroy_window(const std::string& label);

  // The answer (a path, or null) of the next open or save dialog; with none queued a dialog
  // answers null, as when the user cancels.
  void push_dialog_answer(nlohmann::json answer);
  // The platform commands the page uses: dialogs, folder listing. Nothing for other names.
  std::optional<Reply> handle_platform(const std::string& command, const InvokeBody& body);

  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const std::string& payload) override;
  FsScope* fs_scope() override { return options_.fs_plugin ? &scope_ : nullptr; }
  const SidecarPlugin* sidecar_plugin() override {
    return options_.sidecar_plugin ? &sidecar_ : nullptr;
  }

 private:
  class HeadlessWindow;
  explicit HeadlessApp(Options options);
  void deliver(const std::string& target, const Event& event);

  Options options_;
  FsScope scope_;
  SidecarPlugin sidecar_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  Sink sink_;
  std::deque<nlohmann::json> dialog_answers_;
};

}  // namespace shell
