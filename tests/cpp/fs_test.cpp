#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "lib/commands/file_manager.h"
#include "lib/fs/fs.h"
#include "platform/runtime/runtime.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::Runtime::get().block_on(std::move(task));
}

TEST(FileNames, NameAndExtension) {
  struct Case {
    const char* path;
    const char* name;
    const char* ext;
  };
  for (auto c : {Case{"/a/movie.MP4", "movie.MP4", "MP4"}, Case{"README", "README", ""},
                 Case{"/home/.profile", ".profile", ""}, Case{"archive.tar.gz", "archive.tar.gz", "gz"},
                 Case{"clip.final.MOV", "clip.final.MOV", "MOV"}, Case{"name.", "name.", ""},
                 Case{"a/b/", "b", ""}, Case{"a/b/.", "b", ""}, Case{"a/b//", "b", ""},
                 Case{"a/..", "", ""}, Case{"/", "", ""}, Case{"", "", ""}, Case{".", "", ""}}) {
    EXPECT_EQ(fs::file_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(fs::extension_of(fs::file_name_of(c.path)), c.ext) << c.path;
  }
}

TEST(FileMetadata, TypeComesFromTheContent) {
  TempDir dir;
  auto mp4 = dir / "movie.MP4";
  stdfs::copy_file(corpus("video/bbb_h264-aac_1920x1080_60fps_2s.mp4"), mp4);
  auto photo = dir / "photo.JPG";
  stdfs::copy_file(corpus("jpeg/nikon-p6000_exif-gps_640x480.jpg"), photo);
  auto png_named_txt = dir / "notes.txt";
  stdfs::copy_file(corpus("png/gray-alpha_400x300.png"), png_named_txt);
  write_file(dir / "plain.txt", "just some words\n");
  write_file(dir / "secret.mov", "x");
  ::chmod((dir / "secret.mov").c_str(), 0);
  stdfs::create_symlink(photo, dir / "link.jpg");
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  stdfs::create_directory(dir / "folder");

  struct Case {
    stdfs::path path;
    const char* mime;
    const char* name;
    const char* ext;
  };
  for (const auto& c : {Case{mp4, "video/mp4", "movie.MP4", "MP4"},
                        Case{corpus("video/concert_h264-pcm_1920x1080_50fps_2s.mov"), "video/quicktime",
                             "concert_h264-pcm_1920x1080_50fps_2s.mov", "mov"},
                        Case{corpus("video/bbb_vp9_noaudio_320x180_10s.webm"), "video/webm",
                             "bbb_vp9_noaudio_320x180_10s.webm", "webm"},
                        Case{photo, "image/jpeg", "photo.JPG", "JPG"},
                        Case{png_named_txt, "image/png", "notes.txt", "txt"},
                        Case{dir / "plain.txt", "", "plain.txt", "txt"},
                        Case{dir / "link.jpg", "image/jpeg", "link.jpg", "jpg"},
                        Case{dir / "folder", "", "folder", ""},
                        Case{dir.path().string() + "/folder/", "", "folder", ""}}) {
    auto m = fs::get_file_metadata(c.path.string());
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->path, c.path.string());
    EXPECT_EQ(m->mime_type, c.mime) << c.path;
    EXPECT_EQ(m->file_name, c.name);
    EXPECT_EQ(m->extension, c.ext);
  }
  EXPECT_EQ(fs::get_file_metadata(mp4.string())->size, 1297431u);
  EXPECT_EQ(fs::get_file_metadata((dir / "link.jpg").string())->size, stdfs::file_size(photo));
  if (::geteuid() != 0) {  // root reads everything
    auto unreadable = fs::get_file_metadata((dir / "secret.mov").string());
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->mime_type, "");
  }
  for (auto missing : {dir / "dangling", dir / "nothing", dir / "plain.txt/x"})
    EXPECT_EQ(fs::get_file_metadata(missing.string()).error(), "File does not exist in the given path.");
}

TEST(ImageDimension, HeaderByExtension) {
  TempDir dir;
  auto jpg = dir / "photo.JPG";
  stdfs::copy_file(corpus("jpeg/olympus-e-p3_12mp_4032x3024.jpg"), jpg);
  auto png_as_jpg = dir / "photo.jpg";
  stdfs::copy_file(corpus("png/gray-alpha_400x300.png"), png_as_jpg);
  struct Case {
    stdfs::path path;
    std::uint32_t w, h;
  };
  for (const auto& c : {Case{jpg, 4032, 3024}, Case{corpus("png/interlaced-adam7_rgba_162x150.png"), 162, 150},
                        Case{corpus("gif/animated_newtons-cradle_200x150.gif"), 200, 150},
                        Case{corpus("webp/lossless_harvesters_1165x859.webp"), 1165, 859},
                        Case{corpus("webp/animated_iss634_245x245.webp"), 245, 245},
                        Case{corpus("tiff/rgb-16bit_peppers_157x151.tiff"), 157, 151},
                        Case{corpus("tiff/multipage-2p_bilevel-ccitt-g3.tif"), 2464, 3248},
                        Case{corpus("jpeg/progressive_24mp_6000x4000.jpg"), 6000, 4000}}) {
    auto d = fs::get_image_dimension(c.path.string());
    ASSERT_TRUE(d) << c.path << ": " << d.error();
    EXPECT_EQ(*d, std::pair(c.w, c.h)) << c.path;
  }
  for (auto f : stdfs::directory_iterator(corpus("webp"))) {
    auto d = fs::get_image_dimension(f.path().string());
    EXPECT_TRUE(d) << f.path();
  }
  EXPECT_FALSE(fs::get_image_dimension(png_as_jpg.string()));
  EXPECT_FALSE(fs::get_image_dimension(corpus("bad/zero-bytes.jpg").string()));
  EXPECT_FALSE(fs::get_image_dimension(corpus("video/bbb_h264-aac_1920x1080_60fps_2s.mp4").string()));
  EXPECT_EQ(fs::get_image_dimension((dir / "none.png").string()).error(),
            "Image does not exist in the given path.");
}

// Files whose birth time is known, against a clock that the test moves.
class StalePurge : public ::testing::Test {
 protected:
  void TearDown() override { fs::set_clock_for_tests(nullptr); }
  std::chrono::system_clock::time_point birth(const stdfs::path& p) {
    struct statx sx;
    EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
  }
};

TEST_F(StalePurge, RemovesOnlyRegularFilesStrictlyOlderThanTheLimit) {
  TempDir dir;
  write_file(dir / "a.mp4", "a");
  stdfs::create_directory(dir / "sub");
  write_file(dir / "sub" / "inner.mp4", "x");
  stdfs::create_symlink(dir / "a.mp4", dir / "link");
  auto born = birth(dir / "a.mp4");
  const std::uint64_t day = 86'400'000;

  fs::set_clock_for_tests([born] { return born + std::chrono::hours(24); });
  auto kept = run(fs::delete_stale_files(dir.path().string(), day));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());  // exactly 24 hours old stays

  fs::set_clock_for_tests([born] { return born + std::chrono::hours(24) + std::chrono::nanoseconds(1000); });
  auto removed = run(fs::delete_stale_files(dir.path().string(), day));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<std::string>{(dir / "a.mp4").string()});
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "inner.mp4"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
}

TEST_F(StalePurge, FilesBornAfterTheReferenceTimeStay) {
  TempDir dir;
  write_file(dir / "new.mp4", "n");
  auto born = birth(dir / "new.mp4");
  fs::set_clock_for_tests([born] { return born - std::chrono::seconds(5); });
  auto r = run(fs::delete_stale_files(dir.path().string(), 0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  fs::set_clock_for_tests(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r = run(fs::delete_stale_files(dir.path().string(), 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(StalePurge, MissingFolderIsTheSystemError) {
  auto r = run(fs::delete_stale_files("/nonexistent-folder-ks", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(AppDataDir, CreatedOnceAndFailsCleanly) {
  TempDir dir;
  {
    ScopedDataHome home(dir.path());
    auto app = shell::HeadlessApp::create()->handle();
    auto made = fs::setup_app_data_dir(app);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir / "com.kestrelshrink.app");
    EXPECT_TRUE(stdfs::is_directory(*made / "assets"));
    EXPECT_TRUE(app.fs_scope()->is_allowed(*made / "assets" / "x.mp4"));
    EXPECT_FALSE(app.fs_scope()->is_allowed(*made / ".." / "other"));
    write_file(*made / "assets" / "keep.mp4", "k");
    ASSERT_TRUE(fs::setup_app_data_dir(app));
    EXPECT_TRUE(stdfs::exists(*made / "assets" / "keep.mp4"));
  }
  TempDir blocked;
  {
    stdfs::create_directories(blocked / "com.kestrelshrink.app");
    write_file(blocked / "com.kestrelshrink.app" / "assets", "not a folder");
    ScopedDataHome home(blocked.path());
    auto r = fs::setup_app_data_dir(shell::HeadlessApp::create()->handle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists (os error 17)");
  }
}

class FileCommands : public ::testing::Test {
 protected:
  TempDir dir;
  shell::AppHandle app = shell::HeadlessApp::create()->handle();
  Answer move(const stdfs::path& from, const stdfs::path& to) {
    return call(app, "move_file", json{{"from", from.string()}, {"to", to.string()}});
  }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (auto& e : stdfs::directory_iterator(dir.path())) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

TEST_F(FileCommands, MoveKeepsContentAndPermissions) {
  write_file(dir / "out.mp4", "video bytes");
  ::chmod((dir / "out.mp4").c_str(), 0640);
  stdfs::create_directory(dir / "dest");
  write_file(dir / "dest" / "old.mp4", "old content that is longer");
  auto a = move(dir / "out.mp4", dir / "dest" / "old.mp4");
  ASSERT_TRUE(a.reply.ok) << a.reply.json;
  EXPECT_EQ(a.reply.json, "null");
  EXPECT_FALSE(stdfs::exists(dir / "out.mp4"));
  EXPECT_EQ(read_file(dir / "dest" / "old.mp4"), "video bytes");
  struct stat st;
  ::stat((dir / "dest" / "old.mp4").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"dest"});
}

TEST_F(FileCommands, MoveIntoAMissingFolderFailsAndLeavesTheSource) {
  write_file(dir / "out.mp4", "v");
  auto a = move(dir / "out.mp4", dir / "missing" / "x.mp4");
  EXPECT_EQ(a.reply.json, R"J("No such file or directory (os error 2)")J");
  EXPECT_TRUE(stdfs::exists(dir / "out.mp4"));
}

TEST_F(FileCommands, FailedCopyNeverDestroysTheTarget) {
  // The source cannot be read to its end (a folder): the existing target keeps its content and
  // no partial file stays behind.
  write_file(dir / "target.mp4", "precious");
  stdfs::create_directory(dir / "src");
  auto a = move(dir / "src", dir / "target.mp4");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(read_file(dir / "target.mp4"), "precious");
  EXPECT_EQ(names(), (std::vector<std::string>{"src", "target.mp4"}));
  // A folder in the way of the target: refused, nothing lost.
  write_file(dir / "a.mp4", "a");
  stdfs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "i");
  a = move(dir / "a.mp4", dir / "taken");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(read_file(dir / "a.mp4"), "a");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "i");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.mp4", "src", "taken", "target.mp4"}));
}

TEST_F(FileCommands, MoveOntoItselfKeepsTheFile) {
  write_file(dir / "same.mp4", "content");
  stdfs::create_hard_link(dir / "same.mp4", dir / "hard.mp4");
  for (auto to : {dir / "same.mp4", dir.path() / "." / "same.mp4", dir / "hard.mp4"}) {
    auto a = move(dir / "same.mp4", to);
    EXPECT_EQ(a.reply.json, "null") << to;
    EXPECT_EQ(read_file(dir / "same.mp4"), "content") << to;
  }
}

TEST_F(FileCommands, MoveWhoseSourceCannotBeRemovedLeavesBoth) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  stdfs::create_directory(dir / "ro");
  write_file(dir / "ro" / "a.mp4", "a");
  ::chmod((dir / "ro").c_str(), 0555);
  auto a = move(dir / "ro" / "a.mp4", dir / "b.mp4");
  EXPECT_EQ(a.reply.json, R"J("Permission denied (os error 13)")J");
  EXPECT_TRUE(stdfs::exists(dir / "ro" / "a.mp4"));
  EXPECT_EQ(read_file(dir / "b.mp4"), "a");
}

TEST_F(FileCommands, DeleteAndCreate) {
  auto del = [&](const stdfs::path& p) { return call(app, "delete_file", json{{"path", p.string()}}); };
  auto mk = [&](const stdfs::path& p) { return call(app, "create_directory", json{{"path", p.string()}}); };
  EXPECT_EQ(del(dir / "none").reply.json, R"J("No such file or directory (os error 2)")J");
  stdfs::create_directory(dir / "folder");
  EXPECT_FALSE(del(dir / "folder").reply.ok);
  EXPECT_TRUE(stdfs::exists(dir / "folder"));
  write_file(dir / "f", "x");
  stdfs::create_symlink(dir / "f", dir / "l");
  EXPECT_EQ(del(dir / "l").reply.json, "null");
  EXPECT_TRUE(stdfs::exists(dir / "f"));
  EXPECT_EQ(del(dir / "f").reply.json, "null");

  EXPECT_EQ(mk(dir / "a" / "b" / "c").reply.json, "null");
  EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(mk(dir / "a" / "b").reply.json, "null");
  write_file(dir / "file", "x");
  EXPECT_EQ(mk(dir / "file").reply.json, R"J("File exists (os error 17)")J");
  EXPECT_EQ(mk(dir / "file" / "sub").reply.json, R"J("Not a directory (os error 20)")J");
}

TEST(FileManager, RevealFallsBackToOpeningTheFolderAsAUri) {
  TempDir dir;
  auto log = dir / "calls.txt";
  write_file(dir / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n");
  ::chmod((dir / "xdg-open").c_str(), 0755);
  stdfs::create_directory(dir / "-folder with space");
  write_file(dir / "-folder with space" / "clip.mp4", "v");

  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  std::optional<std::string> bus;
  if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = b;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> runtime;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR")) runtime = r;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "-folder with space" / "clip.mp4").string()));
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "-folder with space").string()));
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "missing.mp4").string()));
  ::setenv("PATH", "/nonexistent-bin", 1);
  auto failed = commands::show_item_in_file_manager(dir.path().string());
  ::setenv("PATH", old_path.c_str(), 1);
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  auto lines = [&] {
    std::string text = read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 200 && lines() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The three openers run at once, so their lines come in any order.
  std::string folder_uri = "file://" + dir.path().string() + "/-folder%20with%20space";
  std::vector<std::string> got;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{"file://" + dir.path().string(), folder_uri, folder_uri};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
