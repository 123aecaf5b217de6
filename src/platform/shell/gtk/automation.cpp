// Automation: the start-up switch, the WebDriver session that drives the program's own window,
// and the open and save dialogs answered from a file. None of it is active on a normal start.
#include <fmt/format.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/shell/gtk/gtk_app.h"

namespace shell::gtk {

using nlohmann::json;

namespace {

constexpr const char* kSwitch = "--automation";
// The file of queued dialog answers: one JSON value per line, taken one per dialog: a path
// (text), several paths (a list of texts) or null for a cancelled dialog. Each dialog's request
// is appended, one JSON object per line, to the same name with ".asked" added.
constexpr const char* kDialogAnswers = "KESTREL_DIALOG_ANSWERS";

}  // namespace

bool take_automation_switch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], kSwitch) == 0) return true;
  // The web view starts its inspector server whenever these name an address; a normal start
  // never offers the window to anyone.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  return false;
}

// The session drives the one window there is, with its page, policy and bridge; it never gets
// a view of its own.
WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkApp*>(self)->view_;
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->context_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_view), self);
}

void GtkApp::allow_automation() {
  webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
  g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
}

std::optional<std::expected<std::vector<std::string>, std::string>> GtkApp::next_dialog_answer(
    const json& request) {
  const char* file = automation_ ? g_getenv(kDialogAnswers) : nullptr;
  if (!file || !*file) return std::nullopt;
  using Answer = std::expected<std::vector<std::string>, std::string>;
  {
    std::ofstream asked(std::string(file) + ".asked", std::ios::app);
    asked << request.dump() << '\n';
  }
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  in.close();
  if (lines.empty()) return Answer(std::unexpected(fmt::format("no dialog answer is queued in {}", file)));
  json value = json::parse(lines.front(), nullptr, false);
  {
    std::string rest = std::string(file) + ".rest";
    std::ofstream out(rest, std::ios::trunc);
    for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << '\n';
    out.close();
    if (g_rename(rest.c_str(), file) != 0)
      return Answer(std::unexpected(fmt::format("cannot rewrite {}", file)));
  }
  if (value.is_discarded())
    return Answer(std::unexpected(fmt::format("unreadable queued dialog answer: {}", lines.front())));
  return dialog_choice_from_json(value);
}

}  // namespace shell::gtk
