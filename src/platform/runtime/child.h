#pragma once
// A child process started without a shell. One thread may wait for it while any other thread
// kills it: the process is addressed through a pidfd, so a kill can never reach a reused PID,
// and a kill of a child that has ended and been waited for succeeds without effect. The last
// owner reaps a child nobody waited for. Children never outlive this process: each one gets
// SIGKILL when the process ends, however it ends.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rt {

// The text of an operating-system error: its message followed by the error number, as in
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(): code is valid
  int code = 0;
  int signal = 0;       // ended by this signal when !exited
  bool success() const { return exited && code == 0; }
};

struct SpawnSpec {
  std::string program;             // a path, or a name looked up through PATH
  std::vector<std::string> args;   // without the program name
  bool pipe_stdin = true;          // false: inherit
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // False for a program that must go on after this process (one that opens the user's file
  // manager): it is neither killed when the process ends nor by kill_all_children().
  bool ends_with_process = true;
};

class Child {
 public:
  static std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Each pipe end can be taken once; an empty fd when it was not piped or is already taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Blocks until the child ends. Later calls answer the same status at once.
  std::expected<ExitStatus, std::string> wait();
  // SIGKILL. Succeeds without effect once the child has ended.
  std::expected<void, std::string> kill();
  bool has_ended();

 private:
  Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::mutex mutex_;          // guards the pipe ends and status_
  std::mutex wait_mutex_;     // one waiter at a time
  std::optional<ExitStatus> status_;
};

// SIGKILL to every child that has not been reaped yet.
void kill_all_children();
// For a process asked to stop by `sig`: ends every child, removes the named temporary files
// (temp_files.h), then ends the process by that signal's default action.
[[noreturn]] void end_by_signal(int sig);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts the child with its standard input closed at once, reads both output streams to their
// end and waits for it.
std::expected<Output, std::string> run_to_end(const SpawnSpec& spec);

// Reads a pipe until its end, keeping at most `cap` bytes: the last ones when `keep_tail`.
std::string read_all(int fd, std::size_t cap = SIZE_MAX, bool keep_tail = false);

}  // namespace rt
