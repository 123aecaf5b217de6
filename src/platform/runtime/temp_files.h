#pragma once
// Named temporary files that a stop signal must not leave behind: end_by_signal() (child.h)
// removes every path still registered when the process is asked to stop. SIGKILL leaves no
// such chance, which is why a file with no name until it is complete is preferred where the
// file system can make one.
#include <cstdint>
#include <string>

namespace rt {

// Registers `path` for the lifetime of this object; the file itself stays the owner's to
// remove or rename. Register before creating the file, so that no moment is left uncovered.
class RemoveOnStop {
 public:
  explicit RemoveOnStop(std::string path);
  ~RemoveOnStop();
  RemoveOnStop(const RemoveOnStop&) = delete;
  RemoveOnStop& operator=(const RemoveOnStop&) = delete;

 private:
  std::uint64_t id_;
};

// Removes every registered file. For the stop path only: it runs on a normal thread (the main
// loop or the signal thread), never inside a signal handler.
void remove_files_on_stop();

}  // namespace rt
