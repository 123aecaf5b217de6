/*
 * Carries out the page's platform calls that every shell shares. run_platform_command checks the
 * allowed-command list, reduces the body to a JSON object and wraps the responder so that only the
 * first reply goes out. It then looks the key up in kRows and runs that handler if the shell has
 * the row's plugin, or otherwise hands the call to the shell's own commands. Handlers check their
 * arguments with text and flag and answer with ok or ok_path. A dialog call goes to
 * PlatformShell::show_dialog, and dialog_reply later grants the chosen paths through allow_chosen.
 */
#include "platform/shell/platform.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/runtime/child.h"
#include "platform/text/utf8.h"

namespace shell {

namespace stdfs = std::filesystem;
using nlohmann::json;

// A folder is always granted recursively to the asset scope, whatever `recursive` says, so the
// protocol reaches everything under it. The fs scope follows `recursive`. The results of both
// allow_directory calls are discarded.
void allow_chosen_in(FsScope& fs, FsScope& asset, const std::string& path, bool directory,
                     bool recursive) {
  if (directory) {
    (void)fs.allow_directory(path, recursive);
    (void)asset.allow_directory(path, true);
  } else {
    // A file is granted only as itself, in both scopes alike.
    fs.allow_file(path);
    asset.allow_file(path);
  }
}

// For example, invalid_args("path", "read_dir", "missing or not a string") gives "invalid args
// `path` for command `read_dir`: missing or not a string".
std::string invalid_args(const char* key, const char* command, const char* why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

namespace {

// A key holding a number, null or object gives nullopt, just as a missing key does, so callers
// report both cases with one message.
std::optional<std::string> text(const json& args, const char* key) {
  if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return std::nullopt;
}

// Only an explicit JSON true counts. A string "true" or the number 1 reads as false and does not
// fail.
bool flag(const json& o, const char* key) {
  return o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// The body is the JSON text of value: ok(nullptr) sends null, and a std::string is sent quoted and
// escaped.
Reply ok(const json& value) { return Reply::success(value.dump()); }

// A path text for the page; JSON text holds UTF-8 only, so another answers an error.
Reply ok_path(const std::string& path) {
  if (!text::is_valid_utf8(path))
    return Reply::failure(fmt::format("the path is not valid UTF-8: {}", text::lossy_utf8(path)));
  return ok(path);
}

using Handler = void (*)(PlatformShell& shell, const json& args, const Responder& respond);
// One command of the table: the page's full key, the plugin the shell must have for it, and the
// handler that runs it.
struct Row {
  const char* key;
  Plugin plugin;
  Handler run;
};

// ---- event

std::string payload_text(const json& args) {
  // The payload travels as JSON text. A missing payload becomes the text null, the same as an
  // explicit null.
  return args.contains("payload") ? args["payload"].dump() : "null";
}

// The event name is checked before the target, so a call that is wrong in both reports the event.
void event_emit_to(PlatformShell& shell, const json& args, const Responder& respond) {
  auto event = text(args, "event");
  if (!event || event->empty())
    return respond(Reply::failure(invalid_args("event", "emit_to", "missing or not a string")));
  // A null or absent target means every window. The target's error text already names emit_to.
  auto target = event_target(args, "emit_to");
  if (!target) return respond(Reply::failure(target.error()));
  shell.emit_from_page(*target, *event, payload_text(args));
  // The call is answered null only after emit_from_page has returned.
  respond(ok(nullptr));
}

// Same as emit_to but with no target, so the event goes to every window.
void event_emit(PlatformShell& shell, const json& args, const Responder& respond) {
  auto event = text(args, "event");
  if (!event || event->empty())
    return respond(Reply::failure(invalid_args("event", "emit", "missing or not a string")));
  shell.emit_from_page(std::nullopt, *event, payload_text(args));
  respond(ok(nullptr));
}

// ---- dialog

// [{name, extensions: [...]}, ...], checked before any dialog is made.
std::expected<std::vector<DialogFilter>, std::string> read_filters(const json& options, const char* command) {
  std::vector<DialogFilter> out;
  // Absent and null filters both mean no filters, which is not an error.
  if (!options.contains("filters") || options["filters"].is_null()) return out;
  const json& filters = options["filters"];
  // Each failure names options.filters and the command, e.g. "invalid args `options.filters` for
  // command `open`: not a list".
  auto bad = [&](const char* why) { return std::unexpected(invalid_args("options.filters", command, why)); };
  if (!filters.is_array()) return bad("not a list");
  // The first bad entry ends the check, so no dialog is shown with only part of the list.
  for (const auto& f : filters) {
    if (!f.is_object()) return bad("a filter is not an object");
    DialogFilter filter;
    // Both name and extensions are optional; a missing one leaves that field empty.
    if (f.contains("name")) {
      if (!f["name"].is_string()) return bad("a filter's `name` is not a string");
      filter.name = f["name"].get<std::string>();
    }
    if (f.contains("extensions")) {
      if (!f["extensions"].is_array()) return bad("a filter's `extensions` is not a list");
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return bad("an extension is not a string");
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// `save` picks the command name used in error texts and turns off directory and multiple.
void show_dialog(PlatformShell& shell, const json& args, const Responder& respond, bool save) {
  const char* command = save ? "save" : "open";
  // A null options counts as no options; any other value that is not an object is refused.
  if (args.contains("options") && !args["options"].is_null() && !args["options"].is_object())
    return respond(Reply::failure(invalid_args("options", command, "not an object")));
  DialogRequest req;
  // req.options is the page's object unchanged, or an empty object when it was absent or null, so
  // the reads below never meet null.
  req.options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  auto filters = read_filters(req.options, command);
  if (!filters) return respond(Reply::failure(filters.error()));
  req.filters = std::move(*filters);
  req.save = save;
  // directory and multiple are read only for an open dialog, but recursive is read for both. For
  // example, {directory: true, recursive: true} on save gives directory false and recursive true.
  req.directory = !save && flag(req.options, "directory");
  req.multiple = !save && flag(req.options, "multiple");
  req.recursive = flag(req.options, "recursive");
  req.title = text(req.options, "title");
  // An empty defaultPath stays unset, like a missing one.
  if (auto def = text(req.options, "defaultPath"); def && !def->empty()) req.default_path = std::move(def);
  // From here on show_dialog answers the call; this function does not respond on success.
  shell.show_dialog(std::move(req), respond);
}

void dialog_open(PlatformShell& shell, const json& args, const Responder& respond) {
  show_dialog(shell, args, respond, false);
}
void dialog_save(PlatformShell& shell, const json& args, const Responder& respond) {
  show_dialog(shell, args, respond, true);
}

// ---- fs

void fs_read_dir(PlatformShell& shell, const json& args, const Responder& respond) {
  auto path = text(args, "path");
  if (!path) return respond(Reply::failure(invalid_args("path", "read_dir", "missing or not a string")));
  // A shell without an fs scope refuses every path, as does a path outside the scope. The refusal
  // echoes the path as given.
  FsScope* scope = shell.fs_scope();
  if (!scope || !scope->is_allowed(*path))
    return respond(Reply::failure(fmt::format("forbidden path: {}", *path)));
  std::error_code ec;
  json entries = json::array();
  // The loop stops at the first iteration error. That ec then turns the whole call into a failure,
  // and the entries read so far are dropped.
  for (stdfs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
    // Left out: a name that is not UTF-8 could not come back to us as the same bytes.
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    std::error_code e2;
    // symlink_status describes the entry itself, while status follows a link. So isDirectory and
    // isFile describe a link's target and isSymlink still reports the link. A broken link gives
    // false for both, and e2 takes the error.
    auto st = it->symlink_status(e2);
    bool link = stdfs::is_symlink(st);
    auto target = link ? it->status(e2) : st;
    entries.push_back({{"name", std::move(name)},
                       {"isDirectory", stdfs::is_directory(target)},
                       {"isFile", stdfs::is_regular_file(target)},
                       {"isSymlink", link}});
  }
  // The failure text comes from the OS error number held in ec.
  if (ec) return respond(Reply::failure(rt::os_error_text(ec.value())));
  respond(ok(entries));
}

// ---- app, os

void app_name(PlatformShell& s, const json&, const Responder& r) { r(ok(s.package().product_name)); }
// Each of these answers one field of the shell's package info as a JSON string.
void app_version(PlatformShell& s, const json&, const Responder& r) { r(ok(s.package().version)); }
void app_identifier(PlatformShell& s, const json&, const Responder& r) { r(ok(s.package().identifier)); }
// Answers linux in every shell that runs it.
void os_platform(PlatformShell&, const json&, const Responder& r) { r(ok("linux")); }

// ---- path: lexical helpers over the page's path texts

Reply normalized(const stdfs::path& p) {
  // For example, "a/./b/../c/" normalises to "a/c/", and the trailing slash is then dropped to
  // give "a/c". The size check keeps "/" itself intact.
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return ok_path(s);
}

// Adapts a function of one path into a command that reads args.path. Its errors name the command
// "path" whichever function it wraps.
template <Reply (*Of)(const stdfs::path&)>
void path_one(PlatformShell&, const json& args, const Responder& r) {
  auto p = text(args, "path");
  if (!p) return r(Reply::failure(invalid_args("path", "path", "missing or not a string")));
  r(Of(stdfs::path(*p)));
}

// A trailing slash leaves an empty filename, so the parent's name is used: "a/b/" gives "b". "/"
// has neither and fails.
Reply basename(const stdfs::path& p) {
  auto name = p.lexically_normal().filename();
  if (name.empty()) name = p.lexically_normal().parent_path().filename();
  if (name.empty()) return Reply::failure("the path has no last component");
  return ok_path(name.string());
}

// A trailing slash is stripped first, so "/a/b/" and "/a/b" both give "/a". A bare "a" has no
// parent and fails.
Reply dirname(const stdfs::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename()) n = n.parent_path();
  if (!n.has_parent_path()) return Reply::failure("the path has no parent");
  return ok_path(n.parent_path().string());
}

// The path is not normalised here. The last dot counts, so "x.tar.gz" gives "gz" with the dot cut
// off by substr. A name such as ".bashrc" has no extension and fails.
Reply extname(const stdfs::path& p) {
  auto ext = p.filename().extension().string();
  if (ext.empty()) return Reply::failure("the path has no extension");
  return ok_path(ext.substr(1));
}

// Answers a JSON boolean.
Reply is_absolute(const stdfs::path& p) { return ok(p.is_absolute()); }

// Joins with /=, so an absolute element discards everything before it: ["a","/b","c"] gives
// "/b/c". A single non-string element rejects the whole list, and an empty list gives an empty
// path.
std::optional<stdfs::path> joined(const json& args) {
  if (!args.contains("paths") || !args["paths"].is_array()) return std::nullopt;
  stdfs::path out;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) return std::nullopt;
    out /= p.get<std::string>();
  }
  return out;
}

void path_join(PlatformShell&, const json& args, const Responder& r) {
  auto p = joined(args);
  if (!p) return r(Reply::failure(invalid_args("paths", "join", "missing or not a list of strings")));
  r(normalized(*p));
}

// stdfs::absolute puts the current directory in front of a relative join before normalising, so
// ["a",".."] resolves to the current directory itself.
void path_resolve(PlatformShell&, const json& args, const Responder& r) {
  auto p = joined(args);
  if (!p) return r(Reply::failure(invalid_args("paths", "resolve", "missing or not a list of strings")));
  std::error_code ec;
  r(normalized(stdfs::absolute(*p, ec)));
}

// Searched by exact key. Core rows still go through has_plugin, so they run only in a shell that
// answers true for Core.
const Row kRows[] = {
    {"plugin:event|emit_to", Plugin::Core, event_emit_to},
    {"plugin:event|emit", Plugin::Core, event_emit},
    {"plugin:dialog|open", Plugin::Dialog, dialog_open},
    {"plugin:dialog|save", Plugin::Dialog, dialog_save},
    {"plugin:fs|read_dir", Plugin::Fs, fs_read_dir},
    {"plugin:app|name", Plugin::Core, app_name},
    {"plugin:app|version", Plugin::Core, app_version},
    {"plugin:app|identifier", Plugin::Core, app_identifier},
    {"plugin:os|platform", Plugin::Os, os_platform},
    {"plugin:path|basename", Plugin::Core, path_one<basename>},
    {"plugin:path|dirname", Plugin::Core, path_one<dirname>},
    {"plugin:path|extname", Plugin::Core, path_one<extname>},
    {"plugin:path|is_absolute", Plugin::Core, path_one<is_absolute>},
    {"plugin:path|normalize", Plugin::Core, path_one<normalized>},
    {"plugin:path|join", Plugin::Core, path_join},
    {"plugin:path|resolve", Plugin::Core, path_resolve},
};

}  // namespace

// kind and label are type-checked even when they go unused, so {kind: "Any", label: 5} is refused.
// Only kind "AnyLabel" with a label picks one window. AnyLabel without a label, or any other kind,
// falls back to every window.
std::expected<std::optional<std::string>, std::string> event_target(const json& args, const char* command) {
  if (!args.contains("target") || args["target"].is_null()) return std::nullopt;
  const json& t = args["target"];
  if (!t.is_object()) return std::unexpected(invalid_args("target", command, "not an object"));
  if (t.contains("kind") && !t["kind"].is_string())
    return std::unexpected(invalid_args("target", command, "`kind` is not a string"));
  if (t.contains("label") && !t["label"].is_string())
    return std::unexpected(invalid_args("target", command, "`label` is not a string"));
  if (t.contains("kind") && t["kind"] == "AnyLabel" && t.contains("label"))
    return t["label"].get<std::string>();
  return std::nullopt;
}

// A string becomes one path, an array becomes its paths in order, and null becomes an empty list,
// which is a cancel. For example, ["/a","/b"] gives two paths. Any other value, or an array with a
// non-string element, is an error.
DialogChoice dialog_choice_from_json(const json& answer) {
  std::vector<std::string> paths;
  if (answer.is_string()) {
    paths.push_back(answer.get<std::string>());
  } else if (answer.is_array()) {
    for (const auto& p : answer) {
      if (!p.is_string()) return std::unexpected(std::string("a queued dialog answer lists a path that is not a text"));
      paths.push_back(p.get<std::string>());
    }
  } else if (!answer.is_null()) {
    return std::unexpected(fmt::format("unreadable queued dialog answer: {}", answer.dump()));
  }
  return paths;
}

Reply dialog_reply(PlatformShell& shell, const DialogRequest& req, const DialogChoice& choice) {
  // A failed choice passes its error to the page and grants nothing.
  if (!choice) return Reply::failure(choice.error());
  std::vector<std::string> paths;
  // Only the first path that is not UTF-8 is remembered. It is reported only when no usable path
  // remains, so a mix succeeds with the valid paths alone.
  const std::string* unusable = nullptr;
  for (const auto& p : *choice) {
    if (text::is_valid_utf8(p)) paths.push_back(p);
    else if (!unusable) unusable = &p;
  }
  if (paths.empty() && unusable)
    return Reply::failure(fmt::format("the chosen path cannot be used, its name is not valid UTF-8: {}",
                                      text::lossy_utf8(*unusable)));
  // Paths are granted before the answer is built.
  for (const auto& p : paths) shell.allow_chosen(p, req.directory, req.recursive);
  // A multiple open answers a list even for zero or one path. Any other dialog answers its first
  // path or null, so a non-multiple open given two paths answers only the first.
  if (req.multiple && !req.save) return ok(paths);
  return paths.empty() ? ok(nullptr) : ok(paths.front());
}

void run_platform_command(PlatformShell& shell, const std::string& window, const std::string& key,
                          const InvokeBody& body, const Responder& respond) {
  // Permission is checked first, so a refused call is answered before its arguments are looked at.
  if (!shell.command_allowed(key, window))
    return respond(Reply::failure(fmt::format("{} not allowed on window \"{}\"", key, window)));
  // A body that is not JSON, or not an object, runs the command with an empty object, so handlers
  // meet missing keys rather than a wrong type.
  static const json empty = json::object();
  const json* given = std::get_if<json>(&body);
  const json& args = given && given->is_object() ? *given : empty;
  // Exactly one answer, even when a command throws after it answered.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Every copy of once, including one a dialog keeps, shares `answered`. The first exchange wins
  // and later replies are dropped.
  Responder once = [answered, respond](Reply r) {
    if (answered->exchange(true)) return;
    respond(std::move(r));
  };
  try {
    for (const auto& row : kRows) {
      if (key != row.key) continue;
      // A known key whose plugin is absent ends the search and falls through to run_own_command,
      // so the shell may still carry it out.
      if (!shell.has_plugin(row.plugin)) break;
      return row.run(shell, args, once);
    }
    // run_own_command returns false without answering when it lacks the key, which leaves the "not
    // supported" reply to this line.
    if (!shell.run_own_command(key, args, once))
      once(Reply::failure(fmt::format("{} is not supported by this shell", key)));
  } catch (const json::exception& e) {
    // Arguments of a type the command does not take.
    once(Reply::failure(fmt::format("invalid args for command `{}`: {}", key, e.what())));
  } catch (const std::exception& e) {
    // If the handler had already answered before throwing, once drops this failure.
    once(Reply::failure(fmt::format("command `{}` failed: {}", key, e.what())));
  }
}

}  // namespace shell
