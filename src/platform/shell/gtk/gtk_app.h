#pragma once
// The GTK implementation of the shell (private to the shell): the window, the web view, the
// protocols, the bridge and the event routing. Everything here runs on the main thread unless
// it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "platform/shell/gtk/gobject_ptr.h"
#include "platform/shell/gtk/shell.h"

namespace shell::gtk {

// Queues `fn` on the main loop; callable from any thread. The one way work reaches the UI.
void post_to_ui(std::function<void()> fn);

// GLib and GTK call us from C frames, which an exception must never unwind: it would end the
// program and every job running in it. Each callback's body runs inside guarded(), which logs
// the failure (target "shell::gtk") and answers `fallback`.
void log_callback_failure(const char* where) noexcept;
template <typename F>
void guarded(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    log_callback_failure(where);
  }
}
template <typename R, typename F>
R guarded(const char* where, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    log_callback_failure(where);
    return fallback;
  }
}
// The text of the exception being handled, for error answers and logs.
std::string current_exception_text();

class GtkApp;
class MediaServer;

// The platform commands only this shell carries out (its window's getters, the page's
// listeners), one row each: its key, the plugin that provides it, and its handler. A handler
// answers exactly once through `respond`. The shared ones are in platform/shell/platform.h.
using PlatformHandler = void (*)(GtkApp& app, const nlohmann::json& args, const Responder& respond);
struct PlatformCommand {
  const char* key;
  Plugin plugin;
  PlatformHandler run;
};
std::span<const PlatformCommand> platform_commands();
// Shows the native open or save dialog for `request` over the window; answers through `respond`
// when the user has chosen.
void show_native_dialog(GtkApp& app, DialogRequest request, Responder respond);

// The window state the persistence plugin keeps.
struct WindowState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};
std::optional<WindowState> load_window_state(const std::string& identifier, const std::string& label);
void save_window_state(const std::string& identifier, const std::string& label, const WindowState& s);

// The default menu bar: the application menu, then File, Edit, View, Window and Help.
GtkWidget* build_menu_bar(GtkApp& app, GtkAccelGroup* accel);

class GtkApp final : public PlatformShell, public Shell, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(config::Context context, std::vector<Plugin> plugins, InvokeHandler invoke);
  ~GtkApp() override;
  std::expected<void, std::string> start(const SetupHook& hook);
  // Before start: lets a WebDriver drive this window and the dialogs answer from a file.
  void set_automation(bool on) { automation_ = on; }

  // App
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const std::string& payload) override;
  FsScope* fs_scope() override { return has_plugin(Plugin::Fs) ? &fs_scope_ : nullptr; }
  const SidecarPlugin* sidecar_plugin() override {
    return has_plugin(Plugin::Sidecar) ? &sidecar_ : nullptr;
  }

  // PlatformShell
  const PackageInfo& package() const override { return package_; }
  bool has_plugin(Plugin p) const override;
  bool command_allowed(const std::string& key, const std::string& window) const override;
  void allow_chosen(const std::string& path, bool directory, bool recursive) override;
  void show_dialog(DialogRequest request, Responder respond) override;
  void emit_from_page(const std::optional<std::string>& label, const std::string& event,
                      const std::string& payload) override;
  bool run_own_command(const std::string& key, const nlohmann::json& args,
                       const Responder& respond) override;

  // Shell
  AppHandle handle() override { return AppHandle(std::static_pointer_cast<App>(shared_from_this())); }
  int run() override;
  std::expected<std::string, std::string> eval(const std::string& body,
                                               std::chrono::milliseconds timeout) override;
  bool wait_loaded(std::chrono::milliseconds timeout) override;
  void pump(std::chrono::milliseconds timeout, const std::function<bool()>& done) override;
  void simulate_drop(const std::vector<std::string>& paths) override;
  void close() override;
  std::string page_uri() override;
  std::string media_origin() override;

  // For the platform commands and the menu.
  const config::Context& context() const { return context_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  FsScope& asset_scope() { return asset_scope_; }
  // Listeners of the page: `label` empty for any target.
  EventId page_listen(const std::string& event, std::optional<std::string> label,
                      std::int64_t handler);
  void page_unlisten(EventId id);
  void show_about();
  void toggle_fullscreen();
  // Automation only: the next queued answer for an open or save dialog, `request` being the
  // dialog's options. Nothing when the real dialog is to be shown; else the chosen paths
  // (none for a cancelled dialog) or why no answer could be taken.
  std::optional<std::expected<std::vector<std::string>, std::string>> next_dialog_answer(
      const nlohmann::json& request);

 private:
  class MainWindow;
  struct PageListener {
    EventId id;
    std::string event;
    std::optional<std::string> label;
    std::int64_t handler;
  };

  void create_window();
  void install_schemes();
  void allow_automation();
  void serve_page(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void on_message(const std::string& text, WebKitScriptMessageReply* reply);
  // Runs one call; `cmd` is set to the command's name as soon as it is known.
  void dispatch_call(const std::string& text, const Responder& respond, std::string& cmd);
  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void dispatch_to_page(const std::optional<std::string>& target, const std::string& event,
                        const std::string& payload);
  void raise_backend(const std::optional<std::string>& label, const Event& event);
  void on_destroy();
  void record_state();
  void drag_update(GdkDragContext* ctx, int x, int y, guint time);
  // Answers whether any path is left to report (names that are not UTF-8 are left out).
  bool drag_paths(const std::vector<std::string>& paths, int x, int y, bool dropped);
  void drag_leave_later();
  bool from_own_page() const;
  std::string policy() const;

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  config::Context context_;
  PackageInfo package_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  FsScope fs_scope_;
  FsScope asset_scope_;
  SidecarPlugin sidecar_;
  std::unique_ptr<MediaServer> media_;

  GtkWindow* window_ = nullptr;   // owned by GTK while it exists
  WebKitWebView* view_ = nullptr;  // a child of window_
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
  bool loaded_ = false;
  bool closed_ = false;
  bool automation_ = false;
  int exit_status_ = 0;
  WindowState state_;  // the last normal size and place, for the persistence plugin

  std::shared_ptr<MainWindow> main_;
  std::vector<PageListener> page_listeners_;
  EventId next_page_listener_ = 1;

  // Drag state: whether the current drag carries files, and whether it ended in a drop.
  bool dragging_ = false;
  bool drop_pending_ = false;
  std::vector<std::string> drag_paths_;
};

// The scheme the embedded page is served on, and its origin.
inline constexpr const char* kPageScheme = "kestrel";
inline constexpr const char* kPageOrigin = "kestrel://localhost";

}  // namespace shell::gtk
