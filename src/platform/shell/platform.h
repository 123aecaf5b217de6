#pragma once
// The platform commands of the page ("plugin:<group>|<command>") that do not depend on the
// shell: the allowed-command check, the folder listing, the dialogs' answers and the scopes they
// widen, the app, os and path queries, and the page's events to the back end. Both shells (the
// GTK one and the headless one of the tests and the test host) run their calls through
// run_platform_command(), so the browser tests drive what the program ships. What only a shell
// can do (showing a native dialog, its window's getters, the page's listeners) it adds itself.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/invoke.h"

namespace shell {

// The shell's plugins. Core is the shell itself (events, app, path, window): always there,
// never registered.
enum class Plugin { Core, Log, Os, Fs, Dialog, Sidecar, WindowState };

// A file-type filter of an open or save dialog: a name and extensions without the dot ("*" for
// any).
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// An open or save dialog as the page asked for it, its options checked.
struct DialogRequest {
  bool save = false;
  bool directory = false;  // open a folder
  bool multiple = false;   // open several
  bool recursive = false;  // a chosen folder is reachable at every depth
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  nlohmann::json options;  // as the page sent them
};

// The paths chosen in a dialog (none when the user cancelled it), or why no choice was taken.
using DialogChoice = std::expected<std::vector<std::string>, std::string>;

// A queued dialog answer as tests write it: a path, a list of paths, or null for a cancel.
DialogChoice dialog_choice_from_json(const nlohmann::json& answer);

// What the shared commands need of the shell they run in.
class PlatformShell : public App {
 public:
  virtual const PackageInfo& package() const = 0;
  virtual bool has_plugin(Plugin p) const = 0;
  // Whether the allowed-command list grants `key` to the page of the window `window`.
  virtual bool command_allowed(const std::string& key, const std::string& window) const = 0;
  // A path chosen in a dialog becomes reachable by the file commands and the local file
  // protocol: a file as itself, a folder as a folder.
  virtual void allow_chosen(const std::string& path, bool directory, bool recursive) = 0;
  // Shows the dialog (or takes its queued answer) and answers the call exactly once, with
  // dialog_reply() while the shell still exists.
  virtual void show_dialog(DialogRequest request, Responder respond) = 0;
  // An event from the page: to the back-end listeners of `label` (every window when none) and
  // to the page's listeners of that target.
  virtual void emit_from_page(const std::optional<std::string>& label, const std::string& event,
                              const std::string& payload) = 0;
  // The commands only this shell carries out. Answers false, without answering the call, when
  // it has no command `key`.
  virtual bool run_own_command(const std::string& key, const nlohmann::json& args,
                               const Responder& respond) = 0;
};

// Carries out one platform call from the page of `window`: refused unless the allowed-command
// list grants it; then a shared command, or one of the shell's own; "not supported" otherwise.
// Answers exactly once (a dialog later, on the shell's own terms).
void run_platform_command(PlatformShell& shell, const std::string& window, const std::string& key,
                          const InvokeBody& body, const Responder& respond);

// The answer to the page for the paths chosen in a dialog: null for none, the path, or the list
// of paths of a multiple choice. Each path passed on becomes reachable (allow_chosen). A name
// that is not UTF-8 cannot reach the page intact, so it is neither passed on nor granted; a
// choice of nothing else answers an error naming it.
Reply dialog_reply(PlatformShell& shell, const DialogRequest& request, const DialogChoice& choice);

// The target of an event call: {kind: "Any"} (or no target) is every window, {kind: "AnyLabel",
// label} one window; another kind counts as Any. The error text names the command.
std::expected<std::optional<std::string>, std::string> event_target(const nlohmann::json& args,
                                                                    const char* command);

// What allow_chosen does in a shell with a file-system scope and a local-file-protocol scope: a
// folder becomes reachable by the file commands as asked (recursive or not) and by the protocol
// with everything under it; a file as itself.
void allow_chosen_in(FsScope& fs, FsScope& asset, const std::string& path, bool directory,
                     bool recursive);

// "invalid args `key` for command `command`: why", the shell's text for a malformed argument.
std::string invalid_args(const char* key, const char* command, const char* why);

}  // namespace shell
