#include "platform/runtime/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/runtime/temp_files.h"

extern char** environ;

namespace rt {

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

int pidfd_open(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

namespace {

// Every child that is alive or not yet reaped, by its pidfd, so that a process asked to stop
// can end them all.
struct Registry {
  std::mutex mutex;
  std::set<int> pidfds;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: children may outlive main's return
  return *r;
}

// Everything the new process needs, prepared before it exists: between vfork and exec the
// child may only make system calls on memory it shares with its parent.
struct ExecPlan {
  int fds[3] = {-1, -1, -1};  // what becomes standard input, output and error; -1: inherit
  int report = -1;            // write end of the pipe that carries a failed exec's errno
  pid_t parent = 0;
  bool parent_death_signal = true;
  std::vector<std::string> candidates;  // the program's possible paths, in PATH order
  std::vector<char*> argv;
  char** envp = nullptr;
};

[[noreturn]] void fail_in_child(const ExecPlan& plan, int err) {
  ssize_t ignored = ::write(plan.report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] __attribute__((noinline)) void exec_child(const ExecPlan& plan) {
  // The child ends with its parent, even when the parent is killed outright. The kernel sends
  // the signal when the spawning thread ends, which is why spawning happens on a thread that
  // lives as long as the process. A parent that died before the request took effect shows in
  // getppid().
  if (plan.parent_death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Move the pipe ends above the standard numbers first, so that one dup2 cannot overwrite
  // another's source.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = plan.fds[i];
    if (fds[i] >= 0 && fds[i] < 3) {
      fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) fail_in_child(plan, errno);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) fail_in_child(plan, errno);
  // Nothing of ours but the three standard streams reaches the program: every other
  // descriptor closes at exec (the report pipe stays usable until then).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim;
    long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(lim.rlim_cur)
                   : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Default dispositions and no blocked signal, whatever the parent had.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As a PATH search does: a folder that holds the name but may not run it is remembered, and
  // its "permission denied" wins over a later "not found".
  int err = ENOENT;
  bool denied = false;
  for (const auto& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp);
    err = errno;
    if (err == EACCES) denied = true;
    else if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != ENAMETOOLONG) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG))
    err = EACCES;
  fail_in_child(plan, err);
}

// Where the program may be: itself when it names a path, else each PATH folder in turn.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Starts the program; answers its pid or the errno of what failed.
std::expected<pid_t, int> start_process(ExecPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  plan.parent = ::getpid();
  // vfork: the child borrows our memory until it execs, so starting it costs the same in a
  // large process as in a small one. This thread waits meanwhile.
  pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  if (pid < 0) return std::unexpected(errno);
  report_write.reset();
  int err = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

// The one thread that starts every child. It lives as long as the process, so the parent-death
// signal fires only when the process ends; it blocks every signal, so that no handler runs in
// a child that still shares its memory.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed, like its thread
    return *s;
  }
  // Runs `job` on the spawner thread and waits for it. False when that thread cannot exist.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        running_ = false;
      }
    }
    if (!running_) return false;
    bool done = false;
    queue_.push_back([&job, &done, this] {
      job();
      std::lock_guard l(mutex_);
      done = true;
      finished_.notify_all();
    });
    wake_.notify_one();
    finished_.wait(lock, [&] { return done; });
    return true;
  }

 private:
  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "ks-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false, running_ = false;
};

}  // namespace

std::expected<std::shared_ptr<Child>, std::string> Child::spawn(const SpawnSpec& spec) {
  Pipe in, out, err;
  for (auto [wanted, pipe] : {std::pair{spec.pipe_stdin, &in}, std::pair{spec.pipe_stdout, &out},
                              std::pair{spec.pipe_stderr, &err}}) {
    if (!wanted) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(os_error_text(p.error()));
    *pipe = std::move(*p);
  }

  ExecPlan plan;
  plan.fds[0] = spec.pipe_stdin ? in.read.get() : -1;
  plan.fds[1] = spec.pipe_stdout ? out.write.get() : -1;
  plan.fds[2] = spec.pipe_stderr ? err.write.get() : -1;
  plan.candidates = program_candidates(spec.program);
  plan.argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (auto& a : spec.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.parent_death_signal = spec.ends_with_process;

  std::expected<pid_t, int> started = std::unexpected(0);
  std::function<void()> job = [&] { started = start_process(plan); };
  if (!Spawner::get().run(job)) {
    // No thread of our own: start from this one, without the parent-death signal, which would
    // fire when this thread ends rather than the process.
    plan.parent_death_signal = false;
    job();
  }
  if (!started) return std::unexpected(os_error_text(started.error()));
  pid_t pid = *started;

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(os_error_text(e));
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::shared_ptr<Child> child(new Child(pid, pidfd));
  child->stdin_ = std::move(in.write);
  child->stdout_ = std::move(out.read);
  child->stderr_ = std::move(err.read);
  if (spec.ends_with_process) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.pidfds.insert(pidfd);
  }
  return child;
}

Child::~Child() {
  // Nobody waited: end and reap it so that no zombie stays behind.
  if (!status_) {
    (void)kill();
    (void)wait();
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pidfds.erase(pidfd_.get());
}

void kill_all_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (int pidfd : r.pidfds) (void)pidfd_send_signal(pidfd, SIGKILL);
}

void end_by_signal(int sig) {
  kill_all_children();
  remove_files_on_stop();
  std::fflush(nullptr);
  // Die of the signal itself, so that whoever waits for us sees why we ended.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

UniqueFd Child::take_stdin() {
  std::lock_guard lock(mutex_);
  return std::move(stdin_);
}
UniqueFd Child::take_stdout() {
  std::lock_guard lock(mutex_);
  return std::move(stdout_);
}
UniqueFd Child::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::move(stderr_);
}

std::expected<ExitStatus, std::string> Child::wait() {
  std::lock_guard waiting(wait_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
  }
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(os_error_text(errno));
  }
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  std::lock_guard lock(mutex_);
  status_ = st;
  return st;
}

bool Child::has_ended() {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

std::expected<void, std::string> Child::kill() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return {};
  }
  // The pidfd stays open until this object dies, so the signal reaches this child or nobody:
  // after the child has been reaped the call fails with ESRCH, which means it has ended.
  if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(os_error_text(errno));
  return {};
}

std::string read_all(int fd, std::size_t cap, bool keep_tail) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > cap) {
      if (keep_tail) data.erase(0, data.size() - cap);
      else data.resize(cap);
    }
  }
  return data;
}

std::expected<Output, std::string> run_to_end(const SpawnSpec& spec) {
  auto spawned = Child::spawn(spec);
  if (!spawned) return std::unexpected(spawned.error());
  auto& child = *spawned;
  child->take_stdin();  // closed at once
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  Output result;
  // Both pipes at once, so a child that fills one while we read the other never blocks.
  std::vector<pollfd> fds;
  if (out) fds.push_back({out.get(), POLLIN, 0});
  if (err) fds.push_back({err.get(), POLLIN, 0});
  char buf[8192];
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      (fds[i].fd == out.get() ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      ++i;
    }
  }
  auto st = child->wait();
  if (!st) return std::unexpected(st.error());
  result.status = *st;
  return result;
}

}  // namespace rt
