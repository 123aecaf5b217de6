// Hostile arguments at the command layer: paths holding NUL, pipes, sockets and devices in
// place of files, and values nested deeper than any real argument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <functional>
#include <optional>

#include "lib/fs/fs.h"
#include "main/router_args.h"
#include "platform/runtime/runtime.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// Calls a command and waits at most `seconds` for its reply; nothing when it did not come.
std::optional<shell::Reply> call_within(const shell::AppHandle& app, const std::string& command,
                                        json args, int seconds) {
  auto done = std::make_shared<std::promise<shell::Reply>>();
  auto answered = done->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  shell::Invoke invoke{command, std::move(args), app, shell::kMainWindow, [done, once](shell::Reply r) {
                         if (!once->exchange(true)) done->set_value(std::move(r));
                       }};
  if (!app::route(invoke)) return std::nullopt;
  if (answered.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

std::string error_text(const shell::Reply& r) { return json::parse(r.json).get<std::string>(); }

// Every command that takes a path, with the arguments that put `path` in that place.
struct PathCommand {
  const char* command;
  const char* key;
  std::function<json(const std::string& path, const stdfs::path& dir)> args;
};

const std::vector<PathCommand>& path_commands() {
  static const std::vector<PathCommand> rows{
      {"delete_file", "path", [](auto& p, auto&) { return json{{"path", p}}; }},
      {"create_directory", "path", [](auto& p, auto&) { return json{{"path", p}}; }},
      {"get_file_metadata", "filePath", [](auto& p, auto&) { return json{{"filePath", p}}; }},
      {"get_image_dimension", "imagePath", [](auto& p, auto&) { return json{{"imagePath", p}}; }},
      {"move_file", "from", [](auto& p, auto& d) { return json{{"from", p}, {"to", (d / "moved").string()}}; }},
      {"move_file", "to", [](auto& p, auto& d) { return json{{"from", (d / "source").string()}, {"to", p}}; }},
      {"compress_image", "imagePath",
       [](auto& p, auto&) { return json{{"imagePath", p}, {"convertToExtension", "png"}}; }},
      {"compress_video", "videoPath",
       [](auto& p, auto&) {
         return json{{"videoPath", p}, {"convertToExtension", "mp4"}, {"shouldMuteVideo", false}, {"quality", 70}};
       }},
      {"get_video_info", "videoPath", [](auto& p, auto&) { return json{{"videoPath", p}}; }},
      {"generate_video_thumbnail", "videoPath", [](auto& p, auto&) { return json{{"videoPath", p}}; }},
      {"show_item_in_file_manager", "path", [](auto& p, auto&) { return json{{"path", p}}; }},
  };
  return rows;
}

class Hostile : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  ScopedDataHome home{data.path()};
  std::shared_ptr<shell::HeadlessApp> owner = shell::HeadlessApp::create();
  shell::AppHandle app = owner->handle();
  void SetUp() override { ASSERT_TRUE(fs::setup_app_data_dir(app)); }
};

// The path is cut at the NUL by every system call, so "victim\0.tmp" would act on "victim".
TEST_F(Hostile, PathHoldingNulIsRefusedBeforeAnythingIsTouched) {
  for (const auto& row : path_commands()) {
    write_file(dir / "victim", "keep me");
    write_file(dir / "source", "source");
    std::string path = (dir / "victim").string() + std::string(1, '\0') + ".tmp";
    auto reply = call_within(app, row.command, row.args(path, dir.path()), 30);
    ASSERT_TRUE(reply) << row.command << " did not answer";
    EXPECT_FALSE(reply->ok) << row.command;
    std::string expected = std::string("invalid args `") + row.key + "` for command `" + row.command + "`";
    EXPECT_TRUE(error_text(*reply).starts_with(expected)) << row.command << ": " << reply->json;
    EXPECT_NE(error_text(*reply).find("NUL"), std::string::npos) << reply->json;
    EXPECT_EQ(read_file(dir / "victim"), "keep me") << row.command;
    EXPECT_TRUE(stdfs::is_regular_file(dir / "victim")) << row.command;
    EXPECT_EQ(read_file(dir / "source"), "source") << row.command;
  }
  EXPECT_FALSE(stdfs::exists(dir / "moved"));
}

// Special files the user may pick, drop or keep in a batch folder: none of them may hold a
// command (or the threads every other command needs) forever.
class SpecialFile : public Hostile, public ::testing::WithParamInterface<const char*> {
 protected:
  std::optional<stdfs::path> make(const std::string& kind, const std::string& name) {
    stdfs::path p = dir / name;
    if (kind == "fifo") {
      if (::mkfifo(p.c_str(), 0644) != 0) return std::nullopt;
    } else if (kind == "socket") {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (p.native().size() >= sizeof addr.sun_path) return std::nullopt;
      std::strcpy(addr.sun_path, p.c_str());
      bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      sockets_.push_back(fd);
      if (!bound) return std::nullopt;
    } else {
      // A device node of our own: the commands that remove or replace their path then never
      // touch the system's /dev. Without the right to make one, only reading commands run.
      unsigned minor = kind == "zero" ? 5 : 9;
      if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return std::nullopt;
    }
    return p;
  }
  void TearDown() override {
    for (int fd : sockets_) ::close(fd);
  }
  std::vector<int> sockets_;
};

TEST_P(SpecialFile, EveryCommandAnswersAtOnce) {
  const std::string kind = GetParam();
  int n = 0;
  for (const auto& row : path_commands()) {
    if (std::string(row.command) == "show_item_in_file_manager") continue;  // starts the file manager
    std::string name = "special" + std::to_string(n++) + ".mp4";
    auto path = make(kind, name);
    if (!path) {
      bool destructive = std::string(row.command) == "delete_file" || std::string(row.command) == "move_file";
      if (destructive || kind == "fifo" || kind == "socket") GTEST_SKIP() << "cannot make a " << kind;
      path = kind == "zero" ? "/dev/zero" : "/dev/urandom";
    }
    write_file(dir / "source", "source");
    auto reply = call_within(app, row.command, row.args(path->string(), dir.path()), 5);
    ASSERT_TRUE(reply) << row.command << "(" << row.key << ") on a " << kind << " did not answer";
    std::string command = row.command;
    if (command == "get_file_metadata") {
      ASSERT_TRUE(reply->ok) << reply->json;
      EXPECT_EQ(json::parse(reply->json)["mimeType"], "") << kind;
    } else if (command == "delete_file") {
      EXPECT_EQ(reply->json, "null") << kind;  // the entry itself goes, as for any file
    } else if (command == "create_directory") {
      EXPECT_EQ(reply->json, R"J("File exists (os error 17)")J") << kind;
    } else {
      EXPECT_FALSE(reply->ok) << command << " on a " << kind << ": " << reply->json;
    }
    if (command == "move_file") {
      EXPECT_EQ(read_file(dir / "source"), "source") << row.key;
      EXPECT_FALSE(stdfs::exists(dir / "moved")) << row.key;
    }
    if (command == "compress_video" || command == "get_video_info" || command == "generate_video_thumbnail" ||
        command == "compress_image") {
      EXPECT_EQ(error_text(*reply), fs::kSpecialFile) << command;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFile, ::testing::Values("fifo", "socket", "zero", "urandom"));

// The batch page reads the metadata of each media file of a folder; a pipe among them must not
// hold the others back.
TEST_F(Hostile, ManyPipesDoNotStallOtherCommands) {
  std::vector<std::future<std::optional<shell::Reply>>> pending;
  for (int i = 0; i < 16; ++i) {
    stdfs::path p = dir / ("x" + std::to_string(i) + ".mp4");
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    pending.push_back(std::async(std::launch::async, [this, p] {
      return call_within(app, "get_file_metadata", json{{"filePath", p.string()}}, 10);
    }));
  }
  write_file(dir / "plain.txt", "x");
  auto plain = call_within(app, "get_file_metadata", json{{"filePath", (dir / "plain.txt").string()}}, 10);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->ok);
  for (auto& f : pending) EXPECT_TRUE(f.get());
}

TEST_F(Hostile, DirectoryStillReachesTheVideoCommands) {
  // A folder is not refused by the special-file check; the command answers as it always did.
  stdfs::create_directory(dir / "folder.mp4");
  auto reply = call_within(app, "get_video_info", json{{"videoPath", (dir / "folder.mp4").string()}}, 60);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->json, json(fs::kSpecialFile).dump());
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(Hostile, DeepNestingIsRefusedAtDecoding) {
  struct Case {
    std::size_t depth;
    bool refused;
  };
  for (auto [depth, refused] : {Case{100000, true}, Case{app::kMaxArgumentDepth + 1, true},
                                Case{app::kMaxArgumentDepth, false}, Case{3, false}}) {
    // An element of the list at `depth` - 1 levels: the whole value is `depth` deep.
    // Assigned, not listed: an initialiser list would copy the value, recursively.
    json args = {{"videoPath", "/nonexistent.mp4"}, {"convertToExtension", "bogus"},
                 {"shouldMuteVideo", false}, {"quality", 50}};
    args["transformsHistory"] = json::parse(nested(depth));
    auto reply = call_within(app, "compress_video", std::move(args), 60);
    ASSERT_TRUE(reply) << depth;
    ASSERT_FALSE(reply->ok);
    bool argument_error = error_text(*reply).starts_with("invalid args `transformsHistory`");
    EXPECT_EQ(argument_error, refused) << depth << ": " << reply->json;
  }
  // A deep value under a key no argument reads is never looked at.
  json args = {{"filePath", "/nonexistent"}};
  args["other"] = json::parse(nested(100000));
  auto reply = call_within(app, "get_file_metadata", std::move(args), 60);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json, R"("File does not exist in the given path.")");
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a process of its own: under an address-space limit, a resize within the image budget
// but larger than the room left fails its allocation deep inside the command's blocking work.
[[noreturn]] void allocation_failure_in_a_command() {
  TempDir data, dir;
  ScopedDataHome home(data.path());
  auto owner = shell::HeadlessApp::create();
  auto app = owner->handle();
  if (!fs::setup_app_data_dir(app)) ::_exit(10);
  stdfs::copy_file(corpus("png/interlaced-adam7_rgba_162x150.png"), dir / "small.png");
  (void)rt::Runtime::get();
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit rl = old;
  rl.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (384u << 20);
  if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(11);
  json args = {{"imagePath", (dir / "small.png").string()}, {"convertToExtension", "png"},
               {"dimensions", json::array({11000, 11000})}};
  auto reply = call_within(app, "compress_image", args, 120);
  ::setrlimit(RLIMIT_AS, &old);
  if (!reply) ::_exit(12);
  if (reply->ok || !error_text(*reply).starts_with("internal error in `compress_image`")) {
    std::fprintf(stderr, "reply: %s\n", reply->json.c_str());
    ::_exit(13);
  }
  // The process lives on and serves the next call.
  auto next = call_within(app, "get_file_metadata", json{{"filePath", (dir / "small.png").string()}}, 30);
  ::_exit(next && next->ok ? 0 : 14);
}
#endif

TEST(HostileDeathTest, AnExceptionInACommandBecomesItsErrorText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(allocation_failure_in_a_command(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
