// The platform commands the shell carries out for the page, one row each. The bridge has
// already checked the allowed-command list before a row runs.
#include <fmt/format.h>

#include <filesystem>

#include "platform/runtime/child.h"
#include "platform/shell/gtk/gtk_app.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

std::string invalid(const char* key, const char* command, const char* why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::optional<std::string> text(const json& args, const char* key) {
  if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return std::nullopt;
}

bool flag(const json& o, const char* key) {
  return o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

Reply ok(const json& value) { return Reply::success(value.dump()); }

// ---- event

// `target` is {kind: "Any"} or {kind: "AnyLabel", label}; another kind counts as Any. A
// target, kind or label of the wrong type is refused.
using Target = std::expected<std::optional<std::string>, std::string>;
Target target_label(const json& args, const char* command) {
  if (!args.contains("target") || args["target"].is_null()) return std::nullopt;
  const json& t = args["target"];
  if (!t.is_object()) return std::unexpected(invalid("target", command, "not an object"));
  if (t.contains("kind") && !t["kind"].is_string())
    return std::unexpected(invalid("target", command, "`kind` is not a string"));
  if (t.contains("label") && !t["label"].is_string())
    return std::unexpected(invalid("target", command, "`label` is not a string"));
  if (t.contains("kind") && t["kind"] == "AnyLabel" && t.contains("label"))
    return t["label"].get<std::string>();
  return std::nullopt;
}

std::string payload_text(const json& args) {
  return args.contains("payload") ? args["payload"].dump() : "null";
}

void event_listen(GtkApp& app, const json& args, Responder respond) {
  auto event = text(args, "event");
  if (!event || event->empty()) return respond(Reply::failure(invalid("event", "listen", "missing or not a string")));
  if (!args.contains("handler") || !args["handler"].is_number_integer())
    return respond(Reply::failure(invalid("handler", "listen", "missing or not a callback id")));
  auto target = target_label(args, "listen");
  if (!target) return respond(Reply::failure(target.error()));
  respond(ok(app.page_listen(*event, *target, args["handler"].get<std::int64_t>())));
}

void event_unlisten(GtkApp& app, const json& args, Responder respond) {
  if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
    return respond(Reply::failure(invalid("eventId", "unlisten", "missing or not an event id")));
  app.page_unlisten(args["eventId"].get<EventId>());
  respond(ok(nullptr));
}

void event_emit_to(GtkApp& app, const json& args, Responder respond) {
  auto event = text(args, "event");
  if (!event || event->empty()) return respond(Reply::failure(invalid("event", "emit_to", "missing or not a string")));
  auto target = target_label(args, "emit_to");
  if (!target) return respond(Reply::failure(target.error()));
  app.emit_from_page(*target, *event, payload_text(args));
  respond(ok(nullptr));
}

void event_emit(GtkApp& app, const json& args, Responder respond) {
  auto event = text(args, "event");
  if (!event || event->empty()) return respond(Reply::failure(invalid("event", "emit", "missing or not a string")));
  app.emit_from_page(std::nullopt, *event, payload_text(args));
  respond(ok(nullptr));
}

// ---- dialog

// "*.mp4" matching any letter case, as users name files.
std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) p += fmt::format("[{}{}]", char(std::tolower(c)), char(std::toupper(c)));
    else if (c == '*' || c == '?' || c == '[' || c == ']') continue;
    else p += static_cast<char>(c);
  }
  return p;
}

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// [{name, extensions: [...]}, ...], checked before any dialog is made.
std::expected<std::vector<Filter>, std::string> read_filters(const json& options, const char* command) {
  std::vector<Filter> out;
  if (!options.contains("filters") || options["filters"].is_null()) return out;
  const json& filters = options["filters"];
  if (!filters.is_array()) return std::unexpected(invalid("options.filters", command, "not a list"));
  for (const auto& f : filters) {
    if (!f.is_object()) return std::unexpected(invalid("options.filters", command, "a filter is not an object"));
    Filter filter;
    if (f.contains("name")) {
      if (!f["name"].is_string()) return std::unexpected(invalid("options.filters", command, "a filter's `name` is not a string"));
      filter.name = f["name"].get<std::string>();
    }
    if (f.contains("extensions")) {
      if (!f["extensions"].is_array())
        return std::unexpected(invalid("options.filters", command, "a filter's `extensions` is not a list"));
      for (const auto& e : f["extensions"]) {
        if (!e.is_string())
          return std::unexpected(invalid("options.filters", command, "an extension is not a string"));
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct DialogRequest {
  std::weak_ptr<GtkApp> app;
  Responder respond;
  bool save = false, directory = false, multiple = false, recursive = false;
};

// The answer for the paths the user chose (none when cancelled): null, a path, or a list of
// paths for a multiple choice.
Reply answer_paths(const DialogRequest& req, std::vector<std::string> chosen) {
  auto app = req.app.lock();
  if (!app) return ok(nullptr);
  std::vector<std::string> paths, unusable;
  for (auto& p : chosen) (is_utf8(p) ? paths : unusable).push_back(std::move(p));
  // A name that is not UTF-8 cannot reach the page intact; what cannot be passed on is not
  // granted either. A choice of nothing else is an error, not a silent cancel.
  if (paths.empty() && !unusable.empty()) {
    std::unique_ptr<char, decltype(&g_free)> shown(g_utf8_make_valid(unusable.front().c_str(), -1), g_free);
    return Reply::failure(fmt::format("the chosen path cannot be used, its name is not valid UTF-8: {}", shown.get()));
  }
  for (const auto& p : paths) app->allow_chosen(p, req.directory, req.recursive);
  if (req.multiple && !req.save) return ok(paths);
  return paths.empty() ? ok(nullptr) : ok(paths.front());
}

// The user's choice in the dialog.
Reply dialog_answer(GtkNativeDialog* dialog, gint response, const DialogRequest& req) {
  std::vector<std::string> paths;
  if (response != GTK_RESPONSE_ACCEPT) return answer_paths(req, paths);
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* f = files; f; f = f->next) {
    paths.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return answer_paths(req, std::move(paths));
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  Reply answer = guarded("a dialog answer", Reply::failure("the dialog's answer could not be read"),
                         [&] { return dialog_answer(dialog, response, *req); });
  guarded("a dialog answer", [&] { req->respond(std::move(answer)); });
  g_object_unref(dialog);
}

void show_dialog(GtkApp& app, const json& args, Responder respond, bool save) {
  const char* command = save ? "save" : "open";
  if (!app.window()) return respond(Reply::failure("the window is closed"));
  if (args.contains("options") && !args["options"].is_null() && !args["options"].is_object())
    return respond(Reply::failure(invalid("options", command, "not an object")));
  json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  auto filters = read_filters(options, command);
  if (!filters) return respond(Reply::failure(filters.error()));
  auto req = std::make_unique<DialogRequest>();
  req->app = app.weak_from_this();
  req->respond = std::move(respond);
  req->save = save;
  req->directory = !save && flag(options, "directory");
  req->multiple = !save && flag(options, "multiple");
  req->recursive = flag(options, "recursive");
  if (auto queued = app.next_dialog_answer({{"save", save}, {"options", options}})) {
    if (!*queued) return req->respond(Reply::failure(queued->error()));
    return req->respond(answer_paths(*req, std::move(**queued)));
  }
  std::string title = text(options, "title").value_or(save ? "Save File" : req->directory ? "Open Folder" : "Open File");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : req->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), app.window(), action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, req->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, *filters);
  if (auto def = text(options, "defaultPath"); def && !def->empty()) {
    std::error_code ec;
    stdfs::path p = *def;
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
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), req.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void dialog_open(GtkApp& app, const json& args, Responder respond) { show_dialog(app, args, std::move(respond), false); }
void dialog_save(GtkApp& app, const json& args, Responder respond) { show_dialog(app, args, std::move(respond), true); }

// ---- fs

void fs_read_dir(GtkApp& app, const json& args, Responder respond) {
  auto path = text(args, "path");
  if (!path) return respond(Reply::failure(invalid("path", "read_dir", "missing or not a string")));
  FsScope* scope = app.fs_scope();
  if (!scope || !scope->is_allowed(*path))
    return respond(Reply::failure(fmt::format("forbidden path: {}", *path)));
  std::error_code ec;
  json entries = json::array();
  for (stdfs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
    // Left out: a name that is not UTF-8 could not come back to us as the same bytes.
    if (!is_utf8(it->path().filename().string())) continue;
    std::error_code e2;
    auto st = it->symlink_status(e2);
    bool link = stdfs::is_symlink(st);
    auto target = link ? it->status(e2) : st;
    entries.push_back({{"name", it->path().filename().string()},
                       {"isDirectory", stdfs::is_directory(target)},
                       {"isFile", stdfs::is_regular_file(target)},
                       {"isSymlink", link}});
  }
  if (ec) return respond(Reply::failure(rt::os_error_text(ec.value())));
  respond(ok(entries));
}

// ---- app, os

void app_name(GtkApp& app, const json&, Responder r) { r(ok(app.context().identity.product_name)); }
void app_version(GtkApp& app, const json&, Responder r) { r(ok(app.context().identity.version)); }
void app_identifier(GtkApp& app, const json&, Responder r) { r(ok(app.context().identity.identifier)); }
void os_platform(GtkApp&, const json&, Responder r) { r(ok("linux")); }

// ---- path: lexical helpers over the page's path texts

template <typename F>
PlatformHandler path_one(F) {
  return [](GtkApp&, const json& args, Responder r) {
    auto p = text(args, "path");
    if (!p) return r(Reply::failure(invalid("path", "path", "missing or not a string")));
    r(F{}(stdfs::path(*p)));
  };
}

struct Basename {
  Reply operator()(const stdfs::path& p) const {
    auto name = p.lexically_normal().filename();
    if (name.empty()) name = p.lexically_normal().parent_path().filename();
    if (name.empty()) return Reply::failure("the path has no last component");
    return ok(name.string());
  }
};
struct Dirname {
  Reply operator()(const stdfs::path& p) const {
    auto n = p.lexically_normal();
    if (!n.has_filename()) n = n.parent_path();
    if (!n.has_parent_path()) return Reply::failure("the path has no parent");
    return ok(n.parent_path().string());
  }
};
struct Extname {
  Reply operator()(const stdfs::path& p) const {
    auto ext = p.filename().extension().string();
    if (ext.empty()) return Reply::failure("the path has no extension");
    return ok(ext.substr(1));
  }
};
struct IsAbsolute {
  Reply operator()(const stdfs::path& p) const { return ok(p.is_absolute()); }
};
struct Normalize {
  Reply operator()(const stdfs::path& p) const {
    std::string s = p.lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return ok(s);
  }
};

std::optional<stdfs::path> joined(const json& args) {
  if (!args.contains("paths") || !args["paths"].is_array()) return std::nullopt;
  stdfs::path out;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) return std::nullopt;
    out /= p.get<std::string>();
  }
  return out;
}

void path_join(GtkApp&, const json& args, Responder r) {
  auto p = joined(args);
  if (!p) return r(Reply::failure(invalid("paths", "join", "missing or not a list of strings")));
  r(Normalize{}(*p));
}

void path_resolve(GtkApp&, const json& args, Responder r) {
  auto p = joined(args);
  if (!p) return r(Reply::failure(invalid("paths", "resolve", "missing or not a list of strings")));
  std::error_code ec;
  r(Normalize{}(stdfs::absolute(*p, ec)));
}

// ---- window getters

GdkWindowState window_state(GtkApp& app) {
  GdkWindow* gw = app.window() ? gtk_widget_get_window(GTK_WIDGET(app.window())) : nullptr;
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

int scale(GtkApp& app) { return app.window() ? gtk_widget_get_scale_factor(GTK_WIDGET(app.window())) : 1; }

template <bool (*Get)(GtkApp&)>
void window_flag(GtkApp& app, const json&, Responder r) {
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
bool get_true(GtkApp&) { return true; }
bool get_false(GtkApp&) { return false; }

void window_title(GtkApp& app, const json&, Responder r) {
  if (!app.window()) return r(Reply::failure("the window is closed"));
  const char* t = gtk_window_get_title(app.window());
  r(ok(t ? t : ""));
}

void window_inner_size(GtkApp& app, const json&, Responder r) {
  if (!app.view()) return r(Reply::failure("the window is closed"));
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(gtk_bin_get_child(GTK_BIN(app.window()))), &a);
  r(ok({{"width", a.width * scale(app)}, {"height", a.height * scale(app)}}));
}

void window_outer_size(GtkApp& app, const json&, Responder r) {
  GdkWindow* gw = app.window() ? gtk_widget_get_window(GTK_WIDGET(app.window())) : nullptr;
  if (!gw) return r(Reply::failure("the window is closed"));
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  r(ok({{"width", frame.width * scale(app)}, {"height", frame.height * scale(app)}}));
}

void window_position(GtkApp& app, const json&, Responder r) {
  if (!app.window()) return r(Reply::failure("the window is closed"));
  int x, y;
  gtk_window_get_position(app.window(), &x, &y);
  r(ok({{"x", x * scale(app)}, {"y", y * scale(app)}}));
}

void window_scale_factor(GtkApp& app, const json&, Responder r) { r(ok(static_cast<double>(scale(app)))); }

void window_all(GtkApp& app, const json&, Responder r) {
  json labels = json::array();
  if (app.window()) labels.push_back(app.context().window.label);
  r(ok(labels));
}

const PlatformCommand kCommands[] = {
    {"plugin:event|listen", Plugin::Core, event_listen},
    {"plugin:event|unlisten", Plugin::Core, event_unlisten},
    {"plugin:event|emit_to", Plugin::Core, event_emit_to},
    {"plugin:event|emit", Plugin::Core, event_emit},
    {"plugin:dialog|open", Plugin::Dialog, dialog_open},
    {"plugin:dialog|save", Plugin::Dialog, dialog_save},
    {"plugin:fs|read_dir", Plugin::Fs, fs_read_dir},
    {"plugin:app|name", Plugin::Core, app_name},
    {"plugin:app|version", Plugin::Core, app_version},
    {"plugin:app|identifier", Plugin::Core, app_identifier},
    {"plugin:os|platform", Plugin::Os, os_platform},
    {"plugin:path|basename", Plugin::Core, path_one(Basename{})},
    {"plugin:path|dirname", Plugin::Core, path_one(Dirname{})},
    {"plugin:path|extname", Plugin::Core, path_one(Extname{})},
    {"plugin:path|is_absolute", Plugin::Core, path_one(IsAbsolute{})},
    {"plugin:path|normalize", Plugin::Core, path_one(Normalize{})},
    {"plugin:path|join", Plugin::Core, path_join},
    {"plugin:path|resolve", Plugin::Core, path_resolve},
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

}  // namespace shell::gtk
