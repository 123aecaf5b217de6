#include "platform/runtime/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

std::expected<std::shared_ptr<Child>, std::string> Child::spawn(const SpawnSpec& spec) {
  Pipe in, out, err;
  for (auto [wanted, pipe] : {std::pair{spec.pipe_stdin, &in}, std::pair{spec.pipe_stdout, &out},
                              std::pair{spec.pipe_stderr, &err}}) {
    if (!wanted) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(os_error_text(p.error()));
    *pipe = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  if (spec.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (spec.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Nothing of ours but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));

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
  return child;
}

Child::~Child() {
  // Nobody waited: end and reap it so that no zombie stays behind.
  if (!status_) {
    (void)kill();
    (void)wait();
  }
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
