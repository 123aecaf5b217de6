/*
 * Starts the program: it builds the task runtime, configures the GTK shell builder with its
 * plugins, set-up hook, command router and automation switch, builds the application context on a
 * thread with a large stack, and then runs the shell's loop on the main thread. The context must
 * exist before build() because build takes it by move. The stop-signal handlers are installed only
 * after a successful build, just before the loop starts. Every start-up failure prints its text
 * and returns kFailure.
 */
#include "main/startup.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "config/context.h"
#include "lib/fs/fs.h"
#include "main/router.h"
#include "platform/runtime/child.h"
#include "platform/runtime/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/gtk/shell.h"

namespace app {

namespace {

constexpr int kFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Flushes so the text is out before the process exits with the returned status.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return kFailure;
}

// An empty result after the join also counts as failure.
struct ContextJob {
  std::optional<std::expected<config::Context, std::string>> result;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // Only std::exception is caught. Its text becomes the error, so the main thread sees a value
  // instead of an exception.
  try {
    job->result = config::build_context();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

// The context is built on a thread with a large stack; the main thread waits for it.
std::expected<config::Context, std::string> context_on_own_thread(int& status) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  // `job` lives on this stack frame and stays valid because the thread is joined before the
  // function returns.
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    status = fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // The error text is empty because the message is already printed and `status` set. The caller
    // reads only `status`.
    return std::unexpected(std::string());
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  // A missing result and an error result both fail. Only the error result has its own text, which
  // is printed before the general line.
  if (!job.result || !*job.result) {
    if (job.result) std::fprintf(stderr, "%s\n", job.result->error().c_str());
    status = fail("the generated application context failed during its creation");
    return std::unexpected(std::string());
  }
  return std::move(**job.result);
}

std::expected<void, std::string> setup_hook(const shell::AppHandle& handle) {
  auto dir = fs::setup_app_data_dir(handle);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// SIGTERM, SIGINT and SIGHUP end the running transcoders with the program. GLib takes the
// signal and runs this on the main loop, where anything may be called.
gboolean on_stop_signal(gpointer sig) {
  rt::end_by_signal(GPOINTER_TO_INT(sig));
}

void stop_children_on_signals() {
  // The signal number is packed into the user data, so the one callback serves all three signals.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_stop_signal, GINT_TO_POINTER(sig));
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = shell::gtk::take_automation_switch(argc, argv);
  try {
    (void)rt::Runtime::get();
  } catch (const std::exception& e) {
    return fail(std::string("Failed building the Runtime: ") + e.what());
  }

  // The logging plugin with no destinations: every record is dropped.
  logging::set_destinations({});
  using shell::gtk::Plugin;
  shell::gtk::Builder builder;
  builder.plugin(Plugin::Log)
      .plugin(Plugin::Os)
      .plugin(Plugin::Fs)
      .plugin(Plugin::Dialog)
      .plugin(Plugin::Sidecar)
      .plugin(Plugin::WindowState)
      .setup(setup_hook)
      .invoke_handler([](shell::Invoke& call) { return app::route(call); })
      .automation(automation);

  int status = 0;
  // `status` is set only on failure, and that is the value returned.
  auto context = context_on_own_thread(status);
  if (!context) return status;

  auto shell = builder.build(std::move(*context));
  if (!shell) return fail(shell.error());
  stop_children_on_signals();
  return (*shell)->run();
}

}  // namespace app
