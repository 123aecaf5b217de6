// A save (move_file) interrupted by a signal, in the test host as a separate process: whatever
// ends it, the user's folder keeps what it held and gains nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/runtime/child.h"
#include "platform/runtime/random_id.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the process's open descriptors name inside `dir`.
std::vector<std::string> open_files_in(int pid, const stdfs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = stdfs::read_symlink(e.path(), ec);
    if (!ec && target.parent_path() == dir) found.push_back(target.filename().string());
  }
  return found;
}

struct Case {
  int signal;
  bool named;        // as on a file system that makes no unnamed files
  bool over_a_file;  // the target exists
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << sigabbrev_np(c.signal) << (c.named ? ", named temporaries" : ", unnamed temporaries")
      << (c.over_a_file ? ", over a file" : ", a new name");
}

class InterruptedSave : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedSave, LeavesTheFolderAsItWas) {
  const Case c = GetParam();
  TempDir home;
  const stdfs::path dest = home / "Videos", source = home / "big.mp4";
  stdfs::create_directory(dest);
  write_file(dest / "kept.txt", "the user's");
  if (c.over_a_file) write_file(dest / "out.mp4", "the earlier save");
  const auto before = listing(dest);
  // Long enough to be caught in the middle; sparse, so it costs no disk of its own.
  constexpr off_t kSize = off_t(1) << 30;
  write_file(source, "");
  ASSERT_EQ(::truncate(source.c_str(), kSize), 0);

  const std::string token = rt::random_id(21);
  std::string script = "HOME='" + home.path().string() + "' XDG_DATA_HOME= exec '" KS_BINARY_DIR
                       "/bin/kestrelshrink-testhost' --port 0 --token '" + token + "'" +
                       (c.named ? " --named-temporaries" : "");
  auto spawned = rt::Child::spawn({"sh", {"-c", script}, true, true, false});
  ASSERT_TRUE(spawned) << spawned.error();
  auto host = *spawned;
  rt::UniqueFd out = host->take_stdout();
  std::string line;
  for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
  ASSERT_TRUE(line.starts_with("listening http://127.0.0.1:")) << line;
  const std::string body = json{{"from", source.string()}, {"to", (dest / "out.mp4").string()}}.dump();
  auto call = rt::Child::spawn({"curl", {"-s", "-o", "/dev/null", "-X", "POST", "-H", "X-Kestrel-Token: " + token,
                                         "--data-binary", body, line.substr(10) + "/ipc/move_file"},
                                false, false, false});
  ASSERT_TRUE(call) << call.error();

  // Frozen in the middle of the copy: the file being written is open in the folder.
  std::vector<std::string> writing;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       writing.empty() && std::chrono::steady_clock::now() < end;)
    writing = open_files_in(host->pid(), dest);
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  const auto during = listing(dest);
  ASSERT_EQ(writing.size(), 1u) << "the copy was not caught in the middle";
  if (c.named) {
    EXPECT_TRUE(writing[0].starts_with(".kestrel-")) << writing[0];
    EXPECT_EQ(during.size(), before.size() + 1);
  } else {
    EXPECT_TRUE(writing[0].ends_with("(deleted)")) << writing[0];  // no name in the folder
    EXPECT_EQ(during, before);
  }

  ASSERT_EQ(::kill(host->pid(), c.signal), 0);
  ::kill(host->pid(), SIGCONT);
  auto ended = host->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_FALSE(ended->exited);
  EXPECT_EQ(ended->signal, c.signal);
  (void)(*call)->wait();

  EXPECT_EQ(listing(dest), before);
  EXPECT_EQ(read_file(dest / "kept.txt"), "the user's");
  if (c.over_a_file) {
    EXPECT_EQ(read_file(dest / "out.mp4"), "the earlier save");
  }
  EXPECT_EQ(stdfs::file_size(source), static_cast<std::uintmax_t>(kSize));
}

// SIGKILL leaves a named temporary no chance, so it is tried with unnamed ones only.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSave,
                         ::testing::Values(Case{SIGKILL, false, true}, Case{SIGKILL, false, false},
                                           Case{SIGTERM, false, true}, Case{SIGINT, false, false},
                                           Case{SIGTERM, true, true}, Case{SIGINT, true, false},
                                           Case{SIGHUP, true, true}),
                         [](const auto& info) {
                           const Case& c = info.param;
                           return std::string(sigabbrev_np(c.signal)) + (c.named ? "_Named" : "_Unnamed") +
                                  (c.over_a_file ? "_OverAFile" : "_NewName");
                         });

}  // namespace
