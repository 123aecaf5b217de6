// The platform commands only this shell carries out for the page, one row each (the page's
// listeners, the window's getters), and the native open and save dialogs. The shared commands
// (platform/shell/platform.cpp) have already checked the allowed-command list before a row runs.
#include <fmt/format.h>

#include <filesystem>

#include "platform/shell/gtk/gtk_app.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// Every successful reply here is the dumped JSON text of the value; for example ok(true) carries
// "true".
Reply ok(const json& value) { return Reply::success(value.dump()); }

// ---- event

void event_listen(GtkApp& app, const json& args, const Responder& respond) {
  // The event name must be a non-empty string and the handler an integer callback id; event_target
  // then reads the target from the same arguments and can fail on its own.
  if (!args.contains("event") || !args["event"].is_string() || args["event"].get<std::string>().empty())
    return respond(Reply::failure(invalid_args("event", "listen", "missing or not a string")));
  if (!args.contains("handler") || !args["handler"].is_number_integer())
    return respond(Reply::failure(invalid_args("handler", "listen", "missing or not a callback id")));
  auto target = event_target(args, "listen");
  if (!target) return respond(Reply::failure(target.error()));
  // Replies with whatever page_listen returns, which event_unlisten later takes back as "eventId".
  respond(ok(app.page_listen(args["event"].get<std::string>(), *target, args["handler"].get<std::int64_t>())));
}

void event_unlisten(GtkApp& app, const json& args, const Responder& respond) {
  // Only an unsigned integer passes, so a negative or fractional id is rejected before
  // page_unlisten is called.
  if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
    return respond(Reply::failure(invalid_args("eventId", "unlisten", "missing or not an event id")));
  app.page_unlisten(args["eventId"].get<EventId>());
  respond(ok(nullptr));
}

// ---- dialog

// "*.mp4" matching any letter case, as users name files.
std::string any_case_pattern(const std::string& ext) {
  // Each letter becomes a bracket pair and glob characters are dropped, so an extension cannot
  // widen the match; for example "Mp4" gives "*.[mM][pP]4" and "a*b" gives "*.[aA][bB]".
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) p += fmt::format("[{}{}]", char(std::tolower(c)), char(std::toupper(c)));
    else if (c == '*' || c == '?' || c == '[' || c == ']') continue;
    else p += static_cast<char>(c);
  }
  return p;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The heap state handed to the response signal; the weak pointer lets a late answer find the app
// already gone without touching it.
struct PendingDialog {
  std::weak_ptr<GtkApp> app;
  DialogRequest request;
  Responder respond;
};

// The user's choice in the dialog: the chosen paths, none when cancelled.
Reply dialog_answer(GtkNativeDialog* dialog, gint response, const PendingDialog& pending) {
  std::vector<std::string> paths;
  // Any response other than accept, such as a cancel or a closed dialog, leaves the path list
  // empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // Each filename is copied into the vector, then freed, since the list and its strings belong
      // to the caller.
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  auto app = pending.app.lock();
  // Once the app has ended, the answer is null rather than a dialog reply.
  if (!app) return ok(nullptr);
  return dialog_reply(*app, pending.request, paths);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the PendingDialog allocated in show_native_dialog, freeing it when
  // this handler returns.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  Reply answer = guarded("a dialog answer", Reply::failure("the dialog's answer could not be read"),
                         [&] { return dialog_answer(dialog, response, *pending); });
  // Responding is guarded separately from reading the answer, so a throwing responder still lets
  // the dialog reference be released below.
  guarded("a dialog answer", [&] { pending->respond(std::move(answer)); });
  // Releases the reference created by gtk_file_chooser_native_new.
  g_object_unref(dialog);
}

// ---- window getters

GdkWindowState window_state(GtkApp& app) {
  // With no window, or a window not yet realised, the state is 0 and every flag reads false.
  GdkWindow* gw = app.window() ? gtk_widget_get_window(GTK_WIDGET(app.window())) : nullptr;
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// Falls back to 1 when the window is closed, so sizes stay unscaled.
int scale(GtkApp& app) { return app.window() ? gtk_widget_get_scale_factor(GTK_WIDGET(app.window())) : 1; }

// The template parameter picks the getter; the closed-window check comes first, so getters such as
// get_focused may use the window directly.
template <bool (*Get)(GtkApp&)>
void window_flag(GtkApp& app, const json&, const Responder& r) {
  if (!app.window()) return r(Reply::failure("the window is closed"));
  r(ok(Get(app)));
}

bool get_maximized(GtkApp& a) { return window_state(a) & GDK_WINDOW_STATE_MAXIMIZED; }
bool get_minimized(GtkApp& a) { return window_state(a) & GDK_WINDOW_STATE_ICONIFIED; }
bool get_fullscreen(GtkApp& a) { return window_state(a) & GDK_WINDOW_STATE_FULLSCREEN; }
bool get_focused(GtkApp& a) { return gtk_window_is_active(a.window()); }
bool get_decorated(GtkApp& a) { return gtk_window_get_decorated(a.window()); }
bool get_resizable(GtkApp& a) { return gtk_window_get_resizable(a.window()); }
bool get_visible(GtkApp& a) { return gtk_widget_get_visible(GTK_WIDGET(a.window())); }
bool get_closable(GtkApp& a) { return gtk_window_get_deletable(a.window()); }
// Constant answers for abilities this shell always reports the same way.
bool get_true(GtkApp&) { return true; }
bool get_false(GtkApp&) { return false; }

void window_title(GtkApp& app, const json&, const Responder& r) {
  if (!app.window()) return r(Reply::failure("the window is closed"));
  const char* t = gtk_window_get_title(app.window());
  // A window with no title reports the empty string.
  r(ok(t ? t : ""));
}

void window_inner_size(GtkApp& app, const json&, const Responder& r) {
  if (!app.view()) return r(Reply::failure("the window is closed"));
  GtkAllocation a;
  // Reads the allocation of the window's child widget and multiplies by the scale factor; for
  // example 800 by 600 at scale 2 gives 1600 by 1200.
  gtk_widget_get_allocation(GTK_WIDGET(gtk_bin_get_child(GTK_BIN(app.window()))), &a);
  r(ok({{"width", a.width * scale(app)}, {"height", a.height * scale(app)}}));
}

void window_outer_size(GtkApp& app, const json&, const Responder& r) {
  GdkWindow* gw = app.window() ? gtk_widget_get_window(GTK_WIDGET(app.window())) : nullptr;
  if (!gw) return r(Reply::failure("the window is closed"));
  GdkRectangle frame;
  // The frame extents include the window-manager decorations, unlike the inner size.
  gdk_window_get_frame_extents(gw, &frame);
  r(ok({{"width", frame.width * scale(app)}, {"height", frame.height * scale(app)}}));
}

void window_position(GtkApp& app, const json&, const Responder& r) {
  if (!app.window()) return r(Reply::failure("the window is closed"));
  int x, y;
  gtk_window_get_position(app.window(), &x, &y);
  // Both inner_position and outer_position use this function (see kCommands), so they always
  // report the same point.
  r(ok({{"x", x * scale(app)}, {"y", y * scale(app)}}));
}

// The integer scale factor is reported as a JSON number such as 2.0.
void window_scale_factor(GtkApp& app, const json&, const Responder& r) { r(ok(static_cast<double>(scale(app)))); }

void window_all(GtkApp& app, const json&, const Responder& r) {
  json labels = json::array();
  // The list holds only this window's label, and is empty once the window is closed.
  if (app.window()) labels.push_back(app.context().window.label);
  r(ok(labels));
}

// Each row pairs a command key, the plugin it needs and its handler; run_own_command scans the
// rows in order and stops at the first key that matches.
const PlatformCommand kCommands[] = {
    {"plugin:event|listen", Plugin::Core, event_listen},
    {"plugin:event|unlisten", Plugin::Core, event_unlisten},
    {"plugin:window|title", Plugin::Core, window_title},
    {"plugin:window|inner_size", Plugin::Core, window_inner_size},
    {"plugin:window|outer_size", Plugin::Core, window_outer_size},
    {"plugin:window|inner_position", Plugin::Core, window_position},
    {"plugin:window|outer_position", Plugin::Core, window_position},
    {"plugin:window|scale_factor", Plugin::Core, window_scale_factor},
    {"plugin:window|get_all_windows", Plugin::Core, window_all},
    {"plugin:window|is_maximized", Plugin::Core, window_flag<get_maximized>},
    {"plugin:window|is_minimized", Plugin::Core, window_flag<get_minimized>},
    {"plugin:window|is_fullscreen", Plugin::Core, window_flag<get_fullscreen>},
    {"plugin:window|is_focused", Plugin::Core, window_flag<get_focused>},
    {"plugin:window|is_decorated", Plugin::Core, window_flag<get_decorated>},
    {"plugin:window|is_resizable", Plugin::Core, window_flag<get_resizable>},
    {"plugin:window|is_visible", Plugin::Core, window_flag<get_visible>},
    {"plugin:window|is_closable", Plugin::Core, window_flag<get_closable>},
    {"plugin:window|is_maximizable", Plugin::Core, window_flag<get_true>},
    {"plugin:window|is_minimizable", Plugin::Core, window_flag<get_true>},
    {"plugin:window|is_enabled", Plugin::Core, window_flag<get_true>},
    {"plugin:window|is_always_on_top", Plugin::Core, window_flag<get_false>},
};

}  // namespace

std::span<const PlatformCommand> platform_commands() { return kCommands; }

bool GtkApp::command_allowed(const std::string& key, const std::string& window) const {
  // Calls reach the bridge from the application's own page only (checked before), so the
  // grants of the local context apply.
  return context_.authority.resolve(key, window, true).has_value();
}

// Answers false for an unknown key and also for a known key whose plugin is missing; true means
// the handler ran, even if it replied with a failure.
bool GtkApp::run_own_command(const std::string& key, const json& args, const Responder& respond) {
  for (const auto& row : platform_commands()) {
    if (key != row.key) continue;
    if (!has_plugin(row.plugin)) return false;
    row.run(*this, args, respond);
    return true;
  }
  return false;
}

void GtkApp::show_dialog(DialogRequest request, Responder respond) {
  if (!window()) return respond(Reply::failure("the window is closed"));
  // A queued answer, looked up by the request's save flag and options, replaces the native dialog
  // entirely.
  if (auto queued = next_dialog_answer({{"save", request.save}, {"options", request.options}}))
    return respond(dialog_reply(*this, request, *queued));
  show_native_dialog(*this, std::move(request), std::move(respond));
}

void show_native_dialog(GtkApp& app, DialogRequest request, Responder respond) {
  const bool save = request.save;
  // Save takes precedence over directory when choosing the title and the action.
  std::string title = request.title.value_or(save ? "Save File" : request.directory ? "Open Folder" : "Open File");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), app.window(), action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  // std::error_code keeps the file checks from throwing, so an unreadable path simply counts as
  // not a directory or not existing.
  if (request.default_path) {
    std::error_code ec;
    stdfs::path p = *request.default_path;
    if (stdfs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path() && stdfs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (stdfs::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path() && stdfs::is_directory(p.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  // Freed by on_dialog_response when the user answers.
  auto* pending = new PendingDialog{app.weak_from_this(), std::move(request), std::move(respond)};
  // Modal to the app window, which was given as the dialog's parent.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell::gtk
