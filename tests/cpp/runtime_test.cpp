#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <set>
#include <thread>

#include "platform/runtime/channel.h"
#include "platform/runtime/child.h"
#include "platform/runtime/log.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"

namespace {

TEST(RandomId, UsesTheAlphabetAndTheLength) {
  std::set<char> seen;
  for (std::size_t len : {21u, 10u}) {
    for (int i = 0; i < 200; ++i) {
      auto id = rt::random_id(len);
      ASSERT_EQ(id.size(), len);
      for (char c : id) {
        ASSERT_NE(rt::kIdAlphabet.find(c), std::string_view::npos) << id;
        seen.insert(c);
      }
    }
  }
  EXPECT_EQ(seen.size(), 64u);  // 6,200 draws reach every symbol
}

TEST(Channel, DeliversInOrderAndAfterTheSenderIsGone) {
  auto [tx, rx] = rt::Channel<int>::create();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
  tx.close();
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ReceiverWaitsForASendFromAnotherThread) {
  auto [tx, rx] = rt::Channel<std::string>::create();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send("late");
  });
  EXPECT_EQ(rx.recv(), "late");
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// Coroutines take their state as parameters: a capturing lambda coroutine would outlive its
// closure.
asio::awaitable<void> wait_blocking(std::atomic<bool>* release, std::atomic<int>* done) {
  co_await rt::spawn_blocking([release] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ++*done;
}

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, BlockingWorkDoesNotHoldTheWorkers) {
  // More blocking jobs than workers, all waiting on one latch: only a growing pool lets the
  // release job run at all.
  auto& runtime = rt::Runtime::get();
  const int n = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 2;
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    runtime.spawn(wait_blocking(&release, &done));
  }
  EXPECT_EQ(runtime.block_on(answer()), 42);
  release = true;
  for (int i = 0; i < 5000 && done < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done, n);
}

asio::awaitable<std::string> throwing_blocking_jobs() {
  std::string seen;
  try {
    auto job = []() -> int { throw std::bad_alloc(); };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::bad_alloc&) {
    seen += "value job;";
  }
  try {
    auto job = [] { throw std::runtime_error("void job"); };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::runtime_error& e) {
    seen += e.what();
  }
  co_return seen;
}

TEST(Runtime, AnExceptionOfABlockingJobReachesItsAwaiter) {
  // Thrown on a pool thread, it would otherwise end the process.
  EXPECT_EQ(rt::Runtime::get().block_on(throwing_blocking_jobs()), "value job;void job");
}

TEST(Runtime, AWorkerThatCannotStartFailsTheConstructionInsteadOfHanging) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  // In a child process, an address-space limit leaves room for a couple of thread stacks, so a
  // later worker of many cannot start.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::mallopt(M_ARENA_MAX, 1);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    pthread_attr_t attr;
    std::size_t stack = 8 << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 2 * stack + stack / 2 + (4 << 20);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    try {
      rt::Runtime runtime(256);
      ::_exit(2);  // every worker started: the limit did not bite
    } catch (const std::system_error&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the runtime's construction did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(Child, CollectsOutputAndStatus) {
  auto out = rt::run_to_end({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
}

TEST(Child, MissingProgramIsAnErrorText) {
  auto c = rt::Child::spawn({"/nonexistent/program", {}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "No such file or directory (os error 2)");
}

TEST(Child, KillFromAnotherThreadEndsTheWait) {
  auto c = rt::Child::spawn({"sleep", {"30"}});
  ASSERT_TRUE(c);
  auto child = *c;
  std::thread killer([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(child->kill());
  });
  auto st = child->wait();
  killer.join();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
  // Ended and reaped: a further kill succeeds without effect, and no zombie remains.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(waitpid(child->pid(), nullptr, WNOHANG), -1);
}

// A child ends with the process, not with the thread that asked for it: a transcode started
// from a pool thread that later ends for idleness must go on.
TEST(Child, OutlivesTheThreadThatStartedIt) {
  std::shared_ptr<rt::Child> child;
  std::thread([&] {
    auto c = rt::Child::spawn({"sleep", {"30"}, false, false, false});
    ASSERT_TRUE(c) << c.error();
    child = *c;
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the child ended with its starting thread";
  EXPECT_TRUE(child->kill());
}

TEST(Child, OnlyStandardStreamsAreInherited) {
  auto out = rt::run_to_end({"sh", {"-c", "ls /proc/self/fd | wc -l"}});
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(std::stoi(out->out), 4);
}

TEST(Log, RecordsReachOnlyRegisteredDestinations) {
  std::vector<logging::Record> seen;
  int id = logging::add_destination([&](const logging::Record& r) { seen.push_back(r); });
  logging::info("lib::ffmpeg", "value {}", 7);
  logging::remove_destination(id);
  logging::info("lib::ffmpeg", "dropped");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "lib::ffmpeg");
  EXPECT_EQ(seen[0].message, "value 7");
  EXPECT_EQ(seen[0].level, logging::Level::Info);
  EXPECT_EQ(logging::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
