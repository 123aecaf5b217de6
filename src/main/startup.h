#pragma once
// The process entry and the start-up sequence: the task runtime, the shell with its plugins in
// order, the set-up hook, the command router, the application context built on a thread of its
// own, and the event loop on the main thread until the window closes.
namespace app {

// Returns the process's exit status: 0 when the window closed, 101 for any start-up failure
// (its text on standard error). The one switch taken is "--automation" (see the shell).
[[nodiscard]] int main(int argc, char** argv);

}  // namespace app
