#pragma once
// The program's web-view application shell: one window with the embedded page in a web view,
// the command bridge between the page and the back end, named events both ways, the local file
// protocol, and the platform plugins. The toolkit stays behind this header.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/context.h"
#include "platform/shell/app.h"
#include "platform/shell/invoke.h"
#include "platform/shell/platform.h"

namespace shell::gtk {

// Whether the GL the web view would draw through runs on the CPU (a software rasteriser): the
// driver is forced to software, or there is no GPU render node under `dri_dir`. `env` reads one
// environment variable (nullptr when unset). There the shell has the page painted by WebKit's own
// CPU painter rather than through the emulated GPU.
bool software_gl(const std::function<const char*(const char*)>& env, const std::string& dri_dir);

using shell::Plugin;

// Runs once, on the main thread, after the window exists and before the page is served.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual AppHandle handle() = 0;
  // Runs the event loop until the window closes; answers the process's exit status.
  virtual int run() = 0;

  // For tests that drive the shell in-process. Each runs the event loop until it is done.
  // Runs `body` as an async function in the page; answers the JSON text of its result.
  virtual std::expected<std::string, std::string> eval(const std::string& body,
                                                       std::chrono::milliseconds timeout) = 0;
  // Waits until the page has finished loading.
  virtual bool wait_loaded(std::chrono::milliseconds timeout) = 0;
  // Runs the event loop for a while, or until `done` answers true.
  virtual void pump(std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
  // As if the user dragged `paths` over the window and dropped them.
  virtual void simulate_drop(const std::vector<std::string>& paths) = 0;
  // As if the user closed the window.
  virtual void close() = 0;
  virtual std::string page_uri() = 0;
  // The loopback origin of the media endpoint ("http://127.0.0.1:PORT").
  virtual std::string media_origin() = 0;
};

// Automation: a WebDriver may drive the program's own window, and the open and save dialogs
// take their answers from a file instead of the user. Only a start with the switch
// "--automation" turns it on; any other start clears the web view's inspector-server variables
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER), so it never listens for an
// inspector or a driver. Call it first thing in the process, before any thread starts.
bool take_automation_switch(int argc, char** argv);

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& automation(bool on);
  // Starts the toolkit, creates the window and runs the set-up hook; the error text names what
  // failed (the toolkit, the window or the hook with its error).
  std::expected<std::shared_ptr<Shell>, std::string> build(config::Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook hook_;
  InvokeHandler invoke_;
  bool automation_ = false;
};

}  // namespace shell::gtk
