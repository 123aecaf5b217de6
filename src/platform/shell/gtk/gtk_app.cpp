/*
 * Runs the GTK shell: one top-level window holding a WebKit view, with custom URI schemes for the
 * page and for local files and a script bridge that carries command calls from the page to the
 * back end. start() must come first. It initialises GTK, fills the asset and file-system scopes,
 * starts the media server and then calls create_window, which registers the schemes, injects the
 * bridge, connects every signal and restores the saved window state. A page call enters
 * on_script_message, passes the origin check and parsing in dispatch_call, and goes to
 * run_platform_command or the invoke handler, which answers once through a Responder. Events reach
 * the page by evaluated script and the back end through MainWindow, and on_destroy marks
 * everything closed and leaves the main loop.
 */
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/listeners.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/runtime/log.h"
#include "platform/shell/gtk/media_server.h"
#include "platform/text/utf8.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;
using nlohmann::json;

extern const char* const kBridgeWorld;
extern const char* const kBridgeScript;
extern const char* const kCarrierScript;

// Callable only while an exception is being handled: the bare throw rethrows that exception so its
// text can be read, and with no active exception it calls std::terminate.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Anything the logger itself throws is swallowed, so this can run inside the catch blocks of C
// callbacks, where no exception may escape into GLib or WebKit.
void log_callback_failure(const char* where) noexcept {
  try {
    logging::error("shell::gtk", "{} failed: {}", where, current_exception_text());
  } catch (...) {
  }
}

// Callable from any thread. The function is moved to the heap, runs once on the main loop at
// default priority, and is deleted by the destroy notify, which also covers a source that is
// removed before it runs.
void post_to_ui(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("a task on the main loop", [data] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The window as the back end sees it: a label and its back-end listeners. Handlers run on the
// main thread; listen, unlisten and emit may come from any thread.
class GtkApp::MainWindow : public Window {
 public:
  // The app is held weakly, so a window handle kept by the back end does not keep GtkApp alive,
  // and emit fails once the app is gone.
  MainWindow(std::string label, std::weak_ptr<GtkApp> app)
      : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const override { return label_; }
  EventId listen(const std::string& event, EventHandler handler) override {
    return listeners_.add(event, std::move(handler));
  }
  void unlisten(EventId id) override { listeners_.remove(id); }
  std::expected<void, std::string> emit(const std::string& event,
                                        const std::string& payload) override {
    auto app = app_.lock();
    // gone_ is atomic because mark_gone runs on the main thread while emit may come from any
    // thread.
    if (!app || gone_) return std::unexpected(std::string("the window is closed"));
    // app->emit only posts the work to the main loop, so this returns before any listener has run.
    app->emit(event, payload);
    return {};
  }
  void raise(const Event& event) { listeners_.raise(event); }
  void mark_gone() { gone_ = true; }

 private:
  std::string label_;
  std::weak_ptr<GtkApp> app_;
  ListenerSet listeners_;
  std::atomic<bool> gone_{false};
};

namespace {

// One pending answer to the page. The reply is released on the main thread whichever thread
// lets go of the last copy; it holds nothing of the page's script context.
//
// The answer goes back as the reply's message text, never as a script value: WebKit reads a
// reply value under the engine of its own shared context, whatever context the value was made in,
// and replaces that context after a quiet spell. A value of any other context (one of the
// shell's own, or WebKit's previous one kept for a call that outlived it) is then used by an
// engine that does not own it, which corrupts the memory of both. A text needs no script context
// in this process; the carrier takes the page's answer from it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  // Flipped by the first answer, so each call is sent at most once, whatever the number of
  // Responder copies.
  std::atomic<bool> answered{false};
  // Takes its own reference so the reply outlives the signal handler; the back end may answer much
  // later, from any thread.
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() {
    auto* r = reply;
    // The last copy may be dropped on a worker thread, so the unref is posted to the main thread.
    post_to_ui([r] { webkit_script_message_reply_unref(r); });
  }
  // The bridge's reply text: "1" or "0" (success or failure), then the JSON text. Main thread.
  void send(const Reply& answer) {
    // For example, a success with JSON `{"a":1}` is sent as the text `1{"a":1}`; the carrier
    // forwards it to the page unchanged.
    webkit_script_message_reply_return_error_message(reply, ((answer.ok ? "1" : "0") + answer.json).c_str());
  }
};

// All copies of the Responder share one PendingReply. The first call wins and later calls do
// nothing, and the send itself is posted to the main thread.
Responder responder_for(WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply);
  return [pending](Reply answer) {
    if (pending->answered.exchange(true)) return;  // exactly one reply per call
    post_to_ui([pending, answer = std::move(answer)] { pending->send(answer); });
  };
}

std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace

// Returns true when GL would run on the CPU. That is the case when LIBGL_ALWAYS_SOFTWARE is set to
// anything other than empty, "0" or "false" (in any case), when GALLIUM_DRIVER is llvmpipe or
// softpipe, or when dri_dir has no entry named renderD*. For example,
// LIBGL_ALWAYS_SOFTWARE="FALSE" with /dev/dri/renderD128 present gives false. The environment
// lookup is a parameter so callers can supply their own.
bool software_gl(const std::function<const char*(const char*)>& env, const std::string& dri_dir) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v && *v && std::string_view(v) != "0" && g_ascii_strcasecmp(v, "false") != 0;
  };
  if (set("LIBGL_ALWAYS_SOFTWARE")) return true;
  if (const char* d = env("GALLIUM_DRIVER"); d && (std::string_view(d) == "llvmpipe" ||
                                                   std::string_view(d) == "softpipe"))
    return true;
  std::error_code ec;
  // The loop stops at the first error, so a missing or unreadable folder counts as having no
  // render node and the result is true.
  for (stdfs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

GtkApp::GtkApp(config::Context context, std::vector<Plugin> plugins, InvokeHandler invoke)
    : context_(std::move(context)),
      package_{context_.identity.product_name, context_.identity.version, context_.identity.identifier},
      plugins_(std::move(plugins)),
      invoke_(std::move(invoke)),
      sidecar_(executable_dir()) {}

// The handlers that carry this object are disconnected before the widget is destroyed, so the
// destroy signal does not call on_destroy on an object that is being torn down.
GtkApp::~GtkApp() {
  media_.reset();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Core counts as registered whether or not it is in the list.
bool GtkApp::has_plugin(Plugin p) const {
  return p == Plugin::Core || std::find(plugins_.begin(), plugins_.end(), p) != plugins_.end();
}

// The order matters. GTK must be initialised before any widget exists; the scopes are filled
// before the media server is given the asset scope; and media_ must exist before create_window
// builds the bridge script and policy. The set-up hook runs once the window exists but before the
// page starts loading.
std::expected<void, std::string> GtkApp::start(const SetupHook& hook) {
  // The program's name names the web view's own data folders (local storage among them), the
  // same whichever binary hosts the shell.
  g_set_prgname("kestrelshrink");
  // gtk_init_check returns false instead of exiting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open a display (is DISPLAY set?)"));
  // Where GL itself runs on the CPU, the web view's GPU painter only emulates a GPU: the page's
  // layers paint slower, and the emulated textures and caches hold far more memory, than with
  // WebKit's own CPU painter, which is taken instead. The layers are still composited, so
  // transform animations stay off the main thread. A choice already made in the environment is
  // kept.
  if (software_gl([](const char* n) { return g_getenv(n); }, "/dev/dri"))
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);

  // The compiled-in scopes: the local file protocol's and the file-system plugin's.
  if (auto data = PathResolver::app_data_dir()) {
    // Each pattern is expanded against the app data folder. Patterns that do not expand are
    // skipped, and allow_directory's errors are ignored. Without an app data folder, neither scope
    // gets any compiled-in entry.
    for (const auto& p : context_.security.asset_scope)
      if (auto f = config::expand_pattern(p, *data)) (void)asset_scope_.allow_directory(f->dir, f->recursive);
    for (const auto& p : context_.authority.fs_allow())
      if (auto f = config::expand_pattern(p, *data)) (void)fs_scope_.allow_directory(f->dir, f->recursive);
  }
  // The result may be empty; every later use of media_ checks it first, and the bridge and policy
  // then fall back to the asset protocol.
  media_ = MediaServer::start(asset_scope_, kPageOrigin);

  create_window();
  if (hook) {
    if (auto done = hook(handle()); !done)
      return std::unexpected("error in the set-up hook: " + done.error());
  }
  // The window opens at the root, which serves the page: the page's client-side router takes
  // "/" as its start.
  std::string uri = std::string(kPageOrigin) + "/";
  webkit_web_view_load_uri(view_, uri.c_str());
  return {};
}

// A private web context is created so that both schemes are registered on it alone. The page
// scheme is marked secure and CORS-enabled, the asset scheme only secure. automation_ is read
// here, so set_automation must come before start.
void GtkApp::install_schemes() {
  web_context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new());
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_.get(), kPageScheme, &GtkApp::on_scheme, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context_.get(),
                                         context_.security.asset_protocol.c_str(),
                                         &GtkApp::on_asset_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sec, context_.security.asset_protocol.c_str());
  if (automation_) allow_automation();
}

void GtkApp::create_window() {
  const auto& w = context_.window;
  install_schemes();

  content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  std::string bridge = kBridgeScript;
  // This is a JSON string literal or the bare word null, so MEDIA is null in the page when there
  // is no media server and convertFileSrc uses the protocol.
  std::string media = media_ ? jsonw::json_string(media_->origin() + media_->prefix()) : "null";
  // Here 9 and 12 are the lengths of "__MEDIA__" and "__PROTOCOL__". Each placeholder must appear
  // in the script, because replacing at npos throws std::out_of_range.
  bridge.replace(bridge.find("__MEDIA__"), 9, media);
  bridge.replace(bridge.find("__PROTOCOL__"), 12, jsonw::json_string(context_.security.asset_protocol));
  // Both halves of the bridge go into the top frame only. The message handler exists only in
  // the bridge's own script world, so a frame inside the page (even one of the page's origin)
  // has no handler of its own to post to.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  script = webkit_user_script_new_for_world(kCarrierScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                            nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  // The "::kestrel" detail limits the callback to messages posted to that handler name.
  g_signal_connect(content_.get(), "script-message-with-reply-received::kestrel",
                   G_CALLBACK(&GtkApp::on_script_message), this);
  // The handler is registered in kBridgeWorld only, so the page's world has no
  // `messageHandlers.kestrel` to post to directly.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "kestrel",
                                                                         kBridgeWorld);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_.get(),
                                       "is-controlled-by-automation", automation_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // With developer extras off, the web view offers no inspector.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media(settings, TRUE);
  // The configured channels run from 0 to 255 and GdkRGBA takes 0 to 1; for example, 255 becomes
  // 1.0 and 51 becomes 0.2.
  GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
             w.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_deletable(window_, w.closable);
  gtk_window_set_decorated(window_, w.decorations);
  gtk_window_set_accept_focus(window_, w.focus);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // The window's own background shows before the page paints; the menu bar matches it.
  gtk_widget_set_name(GTK_WIDGET(window_), "kestrel-main");
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  // Each of {0}, {1} and {2} is used twice. For example, r=15, g=23 and b=42 give #0F172A in both
  // rules. The provider is added for the whole screen.
  std::string rule = fmt::format(
      "#kestrel-main {{ background-color: #{0:02X}{1:02X}{2:02X}; }}\n"
      "#kestrel-main menubar {{ background: #{0:02X}{1:02X}{2:02X}; border: none; }}\n"
      "#kestrel-main menubar > menuitem {{ color: #E2E8F0; }}\n",
      w.background.r, w.background.g, w.background.b);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_)),
                                            GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The window holds its own reference after gtk_window_add_accel_group, so dropping ours at 687
  // leaves the group alive.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(*this, accel), FALSE, FALSE, 0);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);

  int width = w.width, height = w.height;
  std::optional<WindowState> saved;
  if (has_plugin(Plugin::WindowState)) saved = load_window_state(context_.identity.identifier, w.label);
  // A saved size is used only when both sides are positive, and it never goes below the minimum.
  // For example, a saved 300×200 with a minimum of 400×300 opens at 400×300.
  if (saved && saved->width > 0 && saved->height > 0) {
    width = std::max(saved->width, w.min_width);
    height = std::max(saved->height, w.min_height);
  }
  gtk_window_set_default_size(window_, width, height);
  state_.width = width;
  state_.height = height;
  if (saved) {
    // A position is restored only when both coordinates were saved; otherwise the window manager
    // places the window.
    if (saved->x && saved->y) {
      gtk_window_move(window_, *saved->x, *saved->y);
      state_.x = saved->x;
      state_.y = saved->y;
    }
    // A saved undecorated state can turn decorations off, but a saved decorated state never turns
    // them on when the configuration has them off.
    if (!saved->decorated) gtk_window_set_decorated(window_, FALSE);
  }
  // Either the saved state or the configuration is enough to maximise the window or make it full
  // screen.
  if ((saved && saved->maximized) || w.maximized) gtk_window_maximize(window_);
  if ((saved && saved->fullscreen) || w.fullscreen) gtk_window_fullscreen(window_);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // the page never opens windows
                   }),
                   nullptr);
  // A committed load means a new document, so the listeners registered by the old page are dropped
  // and loaded_ is reset. A finished load sets loaded_, which wait_loaded polls.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                     guarded("a page load step", [&] {
                       auto* app = static_cast<GtkApp*>(self);
                       if (ev == WEBKIT_LOAD_COMMITTED) {
                         app->page_listeners_.clear();  // a new document registers its own
                         app->loaded_ = false;
                       }
                       if (ev == WEBKIT_LOAD_FINISHED) app->loaded_ = true;
                     });
                   }),
                   this);
  // Reload keys do nothing: the page is the whole program.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer) -> gboolean {
                     bool ctrl = e->state & GDK_CONTROL_MASK;
                     return e->keyval == GDK_KEY_F5 || e->keyval == GDK_KEY_Refresh ||
                            (ctrl && (e->keyval == GDK_KEY_r || e->keyval == GDK_KEY_R));
                   }),
                   nullptr);
  // Every move or resize updates state_, so the delete handler has the last size and position.
  // Returning FALSE lets the event go on.
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     guarded("recording the window state", [&] { static_cast<GtkApp*>(self)->record_state(); });
                     return FALSE;
                   }),
                   this);
  // The state is saved when the window is closed. Returning FALSE lets the close go ahead, and the
  // window is then destroyed.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     guarded("saving the window state", [&] {
                       auto* app = static_cast<GtkApp*>(self);
                       app->record_state();
                       if (app->has_plugin(Plugin::WindowState))
                         save_window_state(app->context_.identity.identifier, app->context_.window.label,
                                           app->state_);
                     });
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     guarded("closing the window", [&] { static_cast<GtkApp*>(self)->on_destroy(); });
                   }),
                   this);

  // Files dragged over the window are reported to the page and never open in the web view.
  if (w.drops) {
    GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
    GtkTargetList* targets = gtk_target_list_new(&uris, 1);
    // GtkDestDefaults(0) turns off GTK's built-in drag handling, so the motion, drop and status
    // replies all come from the handlers below.
    gtk_drag_dest_set(GTK_WIDGET(view_), GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_set_target_list(GTK_WIDGET(view_), targets);
    gtk_target_list_unref(targets);
    // Returning TRUE claims every point of the view as a drop site.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, int x, int y, guint time, gpointer self) -> gboolean {
                       guarded("a drag over the window", [&] { static_cast<GtkApp*>(self)->drag_update(ctx, x, y, time); });
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                       guarded("a drag leaving the window", [&] { static_cast<GtkApp*>(self)->drag_leave_later(); });
                       // Stopping the emission keeps the web view's own drag-leave handling from
                       // running.
                       g_signal_stop_emission_by_name(static_cast<GtkApp*>(self)->view_, "drag-leave");
                     }),
                     this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, int, int, guint time, gpointer self) -> gboolean {
                       auto* app = static_cast<GtkApp*>(self);
                       // This flag is set before the data is requested, so drag-data-received
                       // treats the arrival as a drop and the deferred leave stays silent.
                       app->drop_pending_ = true;
                       gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    // This handler serves two cases: data requested by the first motion (dropped is false, giving
    // an enter) and data requested by the drop. URIs that name no local file give no path.
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, int x, int y, GtkSelectionData* data, guint, guint time, gpointer self) {
                       auto* app = static_cast<GtkApp*>(self);
                       bool dropped = app->drop_pending_;
                       bool any = guarded("a drop on the window", false, [&] {
                         std::vector<std::string> paths;
                         if (gchar** uris = gtk_selection_data_get_uris(data)) {
                           for (gchar** u = uris; *u; ++u)
                             if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
                               paths.emplace_back(p);
                               g_free(p);
                             }
                           g_strfreev(uris);
                         }
                         return app->drag_paths(paths, x, y, dropped);
                       });
                       // A drop is reported as succeeded only when at least one usable path came;
                       // a motion's request just answers with the copy action.
                       if (dropped) gtk_drag_finish(ctx, any, FALSE, time);
                       else gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                     }),
                     this);
  }

  // weak_from_this works only when GtkApp is owned by a shared_ptr, as Builder::build makes it.
  // main_ is set here, so get_window finds nothing before create_window.
  main_ = std::make_shared<MainWindow>(w.label, weak_from_this());
  // A saved "hidden" is not restored: a window that never shows would leave the user nothing
  // to close.
  if (w.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  else gtk_widget_realize(GTK_WIDGET(window_));
  if (w.focus) gtk_window_present(window_);
}

void GtkApp::record_state() {
  // Before the window is realized there is no GdkWindow to read, so state_ keeps the values set in
  // create_window.
  if (!window_ || !gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkWindowState ws = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  state_.maximized = ws & GDK_WINDOW_STATE_MAXIMIZED;
  state_.fullscreen = ws & GDK_WINDOW_STATE_FULLSCREEN;
  state_.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state_.decorated = gtk_window_get_decorated(window_);
  // Maximised and full-screen sizes are not the size to come back to.
  if (!state_.maximized && !state_.fullscreen) {
    int width, height, x, y;
    gtk_window_get_size(window_, &width, &height);
    gtk_window_get_position(window_, &x, &y);
    state_.width = width;
    state_.height = height;
    state_.x = x;
    state_.y = y;
  }
}

// closed_ makes this run only once. The pointers are cleared before kWindowDestroyed is raised, so
// a listener that calls get_window, emit or eval sees a closed window. gtk_main_quit is called
// only from inside gtk_main.
void GtkApp::on_destroy() {
  if (closed_) return;
  closed_ = true;
  window_ = nullptr;
  view_ = nullptr;
  if (main_) {
    main_->mark_gone();
    main_->raise(Event{kWindowDestroyed, "null"});
  }
  page_listeners_.clear();
  if (gtk_main_level() > 0) gtk_main_quit();
}

int GtkApp::run() {
  // If the window closed during set-up, gtk_main is skipped; otherwise this blocks until
  // on_destroy quits the loop.
  if (!closed_) gtk_main();
  return exit_status_;
}

void GtkApp::close() {
  if (!window_) return;
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // The GdkWindow is referenced because gdk_event_free drops the event's reference to it.
  e->any.window = gw ? GDK_WINDOW(g_object_ref(gw)) : nullptr;
  e->any.send_event = TRUE;
  // As the window manager's close: the delete handlers run, then the window goes.
  if (!gtk_widget_event(GTK_WIDGET(window_), e) && window_) gtk_widget_destroy(GTK_WIDGET(window_));
  gdk_event_free(e);
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  // Only the one main window exists: any other label, or a closed window, gives nullptr.
  if (!main_ || closed_ || label != main_->label()) return nullptr;
  return main_;
}

// Callable from any thread. The work is posted to the main loop under a weak reference, so a
// pending event neither keeps the app alive nor runs after close. The page hears it before the
// back end.
void GtkApp::emit(const std::string& event, const std::string& payload) {
  std::weak_ptr<GtkApp> weak = weak_from_this();
  post_to_ui([weak, event, payload] {
    auto app = weak.lock();
    if (!app || app->closed_) return;
    app->dispatch_to_page(std::nullopt, event, payload);
    app->raise_backend(std::nullopt, Event{event, payload});
  });
}

// This runs on the main thread with no posting, and the back end hears the event before the page.
void GtkApp::emit_from_page(const std::optional<std::string>& label, const std::string& event,
                            const std::string& payload) {
  raise_backend(label, Event{event, payload});
  dispatch_to_page(label, event, payload);
}

void GtkApp::raise_backend(const std::optional<std::string>& label, const Event& event) {
  if (!main_ || closed_) return;
  // A missing label addresses every window; a label names only the window with that label.
  if (label && *label != main_->label()) return;
  main_->raise(event);
}

// handler is the callback id the page got from transformCallback. Ids only grow within a run, so a
// removed id is not reused.
EventId GtkApp::page_listen(const std::string& event, std::optional<std::string> label,
                            std::int64_t handler) {
  EventId id = next_page_listener_++;
  page_listeners_.push_back({id, event, std::move(label), handler});
  return id;
}

void GtkApp::page_unlisten(EventId id) {
  std::erase_if(page_listeners_, [id](const auto& l) { return l.id == id; });
}

void GtkApp::dispatch_to_page(const std::optional<std::string>& target, const std::string& event,
                              const std::string& payload) {
  // With the view gone, page listeners are not called.
  if (!view_) return;
  // The payload is JSON text from the back end; anything else reaches the page as a string.
  std::string value = json::accept(payload) ? payload : jsonw::json_string(payload);
  for (const auto& l : page_listeners_) {
    if (l.event != event) continue;
    // A listener for one window hears events for that window and events for all windows.
    if (l.label && target && *l.label != *target) continue;
    std::string message = fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}",
                                      jsonw::json_string(event), l.id, value);
    // The message is passed as a JSON string, which the page's run parses back; the `&&` makes the
    // call do nothing if the bridge is not installed.
    std::string js = fmt::format("window.__KESTREL_IPC__&&window.__KESTREL_IPC__.run({},{})",
                                 l.handler, jsonw::json_string(message));
    webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

void GtkApp::allow_chosen(const std::string& path, bool directory, bool recursive) {
  allow_chosen_in(fs_scope_, asset_scope_, path, directory, recursive);
}

bool GtkApp::from_own_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  // The page's current address must start with the page origin followed by "/", so calls made
  // after navigating elsewhere are refused.
  return uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
}

// Calls from the page: {"cmd": name, "args": JSON text} or {"cmd": name, "raw": base64}.
gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  guarded("a command call", [&] {
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_string(value));
    app->on_message(text ? text.get() : "", reply);
  });
  // Returning TRUE tells WebKit that the reply will be answered; the Responder holds its own
  // reference to it.
  return TRUE;
}

void GtkApp::on_message(const std::string& text, WebKitScriptMessageReply* reply) {
  Responder respond = responder_for(reply);
  // dispatch_call fills cmd as soon as it has been read, so an exception thrown later names the
  // command; an earlier one leaves it empty.
  std::string cmd;
  try {
    dispatch_call(text, respond, cmd);
  } catch (const nlohmann::json::exception& e) {
    // Arguments of a type the command does not take.
    respond(Reply::failure(fmt::format("invalid args for command `{}`: {}", cmd, e.what())));
  } catch (...) {
    respond(Reply::failure(fmt::format("command `{}` failed: {}", cmd, current_exception_text())));
  }
}

void GtkApp::dispatch_call(const std::string& text, const Responder& respond, std::string& cmd) {
  // The origin is checked before anything else is parsed, so a call from any other page gets only
  // this failure.
  if (!from_own_page()) {
    respond(Reply::failure("command calls are accepted from the application's own page only"));
    return;
  }
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    respond(Reply::failure("malformed command call"));
    return;
  }
  cmd = msg["cmd"].get<std::string>();
  InvokeBody body = json::object();
  // raw takes precedence over args, and a call with neither gets an empty JSON object as its body.
  if (msg.contains("raw") && msg["raw"].is_string()) {
    gsize len = 0;
    std::string b64 = msg["raw"].get<std::string>();
    guchar* bytes = g_base64_decode(b64.c_str(), &len);
    body = std::vector<std::uint8_t>(bytes, bytes + len);
    g_free(bytes);
  } else if (msg.contains("args") && msg["args"].is_string()) {
    json args = json::parse(msg["args"].get<std::string>(), nullptr, false);
    if (args.is_discarded()) {
      respond(Reply::failure("the command's arguments are not JSON"));
      return;
    }
    body = std::move(args);
  }

  // Commands prefixed with "plugin:" go to the platform commands and never reach the invoke
  // handler.
  if (cmd.starts_with("plugin:")) return run_platform_command(*this, context_.window.label, cmd, body, respond);
  Invoke call{cmd, std::move(body), handle(), context_.window.label, respond};
  // A missing invoke handler, or one returning false, is answered as an unknown command.
  if (!invoke_ || !invoke_(call)) respond(Reply::failure(not_found_error(cmd)));
}

std::string GtkApp::policy() const {
  std::vector<config::Directive> extra;
  if (media_) {
    // Images and players load local files from the media endpoint.
    extra.push_back({"img-src", {media_->origin()}});
    // The media origin is added to img-src and media-src only when the media server is running.
    extra.push_back({"media-src", {"'self'", context_.security.asset_protocol + ":", media_->origin()}});
  }
  return config::serve_policy(context_.security, config::script_hashes(), extra);
}

namespace {

// The response always has status 200. The Content-Security-Policy header is sent only when a
// policy is given, Cache-Control: no-store keeps nothing in the cache, and the page origin is
// allowed to read the response. A size of -1 means the size is unknown.
void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                 const std::string& mime, const std::string& policy) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void fail_request(WebKitURISchemeRequest* request, int code, const char* text) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

}  // namespace

void GtkApp::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  // No exception may cross back into WebKit's C callback, and the request must still be finished,
  // so it fails with an internal error.
  try {
    static_cast<GtkApp*>(self)->serve_page(request);
  } catch (...) {
    log_callback_failure("serving the page");
    fail_request(request, G_IO_ERROR_FAILED, "internal error");
  }
}

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  try {
    static_cast<GtkApp*>(self)->serve_asset(request);
  } catch (...) {
    log_callback_failure("serving a local file");
    fail_request(request, G_IO_ERROR_FAILED, "internal error");
  }
}

void GtkApp::serve_page(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  // Only the host "localhost" is served.
  if (host != "localhost") return fail_request(request, G_IO_ERROR_NOT_FOUND, "unknown host");
  if (path.empty() || path == "/") path = context_.window.url;
  auto file = config::page_file(path);
  // The page routes on the client: any path that names no file is the page itself.
  if (!file && stdfs::path(path).extension().empty()) file = config::page_file(context_.window.url);
  if (!file) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");
  bool html = file->mime == "text/html";
  std::string mime = file->mime;
  // The bytes are kept on the heap because the memory stream reads from them without copying and
  // has a no-op free. Ownership passes to the stream's object data, which deletes them when the
  // stream goes.
  auto* bytes = new std::string(std::move(file->bytes));
  gint64 size = static_cast<gint64>(bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), size, [](gpointer) {});
  // The string lives as long as the stream.
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  finish_with(request, stream, size, mime, html ? policy() : "");
  g_object_unref(stream);
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
  // asset://localhost/<the file's path, percent-encoded>
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::unique_ptr<char, GFreeDeleter> decoded(g_uri_unescape_string(raw ? raw : "", nullptr));
  std::string path = decoded ? decoded.get() : "";
  if (path.starts_with("//")) path.erase(0, 1);
  auto real = resolve_in_scope(asset_scope_, path);
  // The decoded path is checked against the asset scope, and only the resolved path is opened.
  if (!real) return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
  GObjectPtr<GFile> file(g_file_new_for_path(real->c_str()));
  GError* error = nullptr;
  GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), nullptr, &error));
  if (!stream) {
    std::string text = gerror_text(error);
    g_clear_error(&error);
    return fail_request(request, G_IO_ERROR_NOT_FOUND, text.c_str());
  }
  std::error_code ec;
  // If the size cannot be read, -1 is sent as an unknown length.
  auto size = static_cast<gint64>(stdfs::file_size(*real, ec));
  finish_with(request, G_INPUT_STREAM(stream.get()), ec ? -1 : size, media_type_of(*real), "");
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  try {
    return decide_policy(decision, type);
  } catch (...) {
    // What could not be judged does not happen.
    log_callback_failure("a navigation decision");
    // If the decision throws, the navigation, window or response is ignored.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

gboolean GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      bool own = uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
      bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
      // Navigation is allowed only within the page origin, and a reload is refused even there.
      if (own && !reload) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Nothing is ever downloaded into or out of the window.
      if (webkit_response_policy_decision_is_mime_type_supported(r)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      // Returning FALSE leaves every other decision type to WebKit's default.
      return FALSE;
  }
}

void GtkApp::drag_update(GdkDragContext* ctx, int x, int y, guint time) {
  // The first motion of a drag requests the data, and the enter event goes out from
  // drag-data-received. Every later motion just answers with the copy action.
  if (!dragging_) {
    dragging_ = true;
    drop_pending_ = false;
    drag_paths_.clear();
    // The paths come with the data; the enter event goes out when they arrive.
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return;
  }
  (void)x;
  (void)y;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
}

bool GtkApp::drag_paths(const std::vector<std::string>& given, int x, int y, bool dropped) {
  std::vector<std::string> paths;
  // Paths that are not valid UTF-8 are dropped, since the payload is JSON text.
  for (const auto& p : given)
    if (text::is_valid_utf8(p)) paths.push_back(p);
  auto payload = [&](bool with_paths) {
    json p = json::object();
    if (with_paths) p["paths"] = paths;
    // For example, a drop of "/a" at (10, 10) gives `{"paths":["/a"],"position":{"x":10,"y":10}}`.
    p["position"] = {{"x", x}, {"y", y}};
    return p.dump();
  };
  if (!dropped) {
    drag_paths_ = paths;
    emit_from_page(std::nullopt, "WindowDragEnter", payload(true));
    return !paths.empty();
  }
  // Each dropped path becomes reachable by the local file protocol.
  for (const auto& p : paths) {
    std::error_code ec;
    // A dropped folder is allowed without its subfolders; any other path is allowed as a single
    // file.
    if (stdfs::is_directory(p, ec)) (void)asset_scope_.allow_directory(p, false);
    else asset_scope_.allow_file(p);
  }
  // The drag state is reset here, so the next motion starts a new drag with a fresh enter.
  dragging_ = false;
  drop_pending_ = false;
  emit_from_page(std::nullopt, "WindowDragDrop", payload(true));
  return !paths.empty();
}

void GtkApp::drag_leave_later() {
  // GTK reports a leave just before a drop; only a leave without a drop is one for the page.
  std::weak_ptr<GtkApp> weak = weak_from_this();
  // The leave is deferred through the main loop; a drop sets drop_pending_ before the posted check
  // runs, so that leave is not reported.
  post_to_ui([weak] {
    auto app = weak.lock();
    if (!app || app->drop_pending_ || !app->dragging_) return;
    app->dragging_ = false;
    app->emit_from_page(std::nullopt, "WindowDragLeave", "null");
  });
}

void GtkApp::simulate_drop(const std::vector<std::string>& paths) {
  // The same path as a real drag is run, an enter and then a drop at (10, 10), without a drag
  // context.
  dragging_ = true;
  drag_paths(paths, 10, 10, false);
  drop_pending_ = true;
  drag_paths(paths, 10, 10, true);
}

void GtkApp::pump(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The 10 ms timer wakes the blocking iteration, so the deadline and done are checked at least
  // that often even when nothing else happens. done may be empty.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (std::chrono::steady_clock::now() < deadline && !(done && done()))
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

bool GtkApp::wait_loaded(std::chrono::milliseconds timeout) {
  // The wait also ends when the window closes, and then the result is false.
  pump(timeout, [this] { return loaded_ || closed_; });
  return loaded_;
}

std::expected<std::string, std::string> GtkApp::eval(const std::string& body,
                                                     std::chrono::milliseconds timeout) {
  if (!view_) return std::unexpected(std::string("the window is closed"));
  struct Result {
    bool done = false;
    std::expected<std::string, std::string> value = std::unexpected(std::string("timed out"));
  };
  auto result = std::make_shared<Result>();
  // The heap copy keeps the result alive for the callback, which frees it, even when the wait has
  // already timed out and returned.
  auto* keep = new std::shared_ptr<Result>(result);
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        guarded("reading a script's result", [&] {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        (*r)->done = true;
        if (!v) {
          (*r)->value = std::unexpected(gerror_text(error));
          g_clear_error(&error);
          return;
        }
        // An undefined result is given as the JSON text "null"; any other value is converted to
        // JSON text.
        if (jsc_value_is_undefined(v)) {
          (*r)->value = std::string("null");
        } else {
          std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(v, 0));
          (*r)->value = std::string(text ? text.get() : "null");
        }
        g_object_unref(v);
        });
      },
      keep);
  // Until the callback runs, the result stays "timed out", which is what a timeout returns.
  pump(timeout, [&] { return result->done; });
  return result->value;
}

std::string GtkApp::page_uri() {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

std::string GtkApp::media_origin() { return media_ ? media_->origin() : ""; }

void GtkApp::show_about() {
  if (!window_) return;
  gtk_show_about_dialog(window_, "program-name", context_.identity.product_name.c_str(), "version",
                        context_.identity.version.c_str(), "comments",
                        context_.identity.description.c_str(), nullptr);
}

void GtkApp::toggle_fullscreen() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // The GdkWindow's current state decides the direction, so a window that is not realized is
  // always made full screen.
  if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window_);
  else gtk_window_fullscreen(window_);
}

// The builder.

Builder& Builder::plugin(Plugin p) {
  // Plugins are appended in order and duplicates are kept; has_plugin only asks whether a plugin
  // is present.
  plugins_.push_back(p);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}

std::expected<std::shared_ptr<Shell>, std::string> Builder::build(config::Context context) {
  auto app = std::make_shared<GtkApp>(std::move(context), plugins_, invoke_);
  // Automation is set before start, because install_schemes reads it while creating the window.
  app->set_automation(automation_);
  if (auto started = app->start(hook_); !started)
    return std::unexpected("error while setting up the application: " + started.error());
  return app;
}

}  // namespace shell::gtk
