/*
 * Tests the file-system helpers and the file commands: splitting names and extensions, metadata
 * whose type is sniffed from content, image sizes read from headers, purging stale files against a
 * test clock, setting up the app data folder, the move, delete and create commands sent through
 * the app's command call, and revealing items in the file manager. Each test builds its files in a
 * TempDir and runs asynchronous helpers to completion through the runtime. Command replies are
 * checked as JSON text: "null" on success, or an error string such as "No such file or directory
 * (os error 2)". Several tests change process-wide state (the test clock, the temporary-file mode,
 * the user database hook, environment variables) and put it back in TearDown or before their
 * assertions, so a failure does not carry over into later tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lib/commands/file_manager.h"
#include "lib/fs/fs.h"
#include "platform/runtime/child.h"
#include "platform/runtime/runtime.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// Blocks on the runtime until the awaitable finishes and returns its value, so coroutine helpers
// such as delete_stale_files can be checked with plain assertions.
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
  // The extension is whatever follows the last dot of the name: ".profile" and "name." have none,
  // and "archive.tar.gz" gives only "gz". Trailing slashes and a final "." are dropped ("a/b//"
  // and "a/b/." both name "b"), while "a/..", "/", "" and "." name nothing.
  for (auto c : {Case{"/a/movie.MP4", "movie.MP4", "MP4"}, Case{"README", "README", ""},
                 Case{"/home/.profile", ".profile", ""}, Case{"archive.tar.gz", "archive.tar.gz", "gz"},
                 Case{"clip.final.MOV", "clip.final.MOV", "MOV"}, Case{"name.", "name.", ""},
                 Case{"a/b/", "b", ""}, Case{"a/b/.", "b", ""}, Case{"a/b//", "b", ""},
                 Case{"a/..", "", ""}, Case{"/", "", ""}, Case{"", "", ""}, Case{".", "", ""}}) {
    EXPECT_EQ(fs::file_name_of(c.path), c.name) << c.path;
    // The extension is taken from the computed name, not from the raw path, so "a/b/" yields "b"
    // and then no extension.
    EXPECT_EQ(fs::extension_of(fs::file_name_of(c.path)), c.ext) << c.path;
  }
}

// The MIME type comes from the bytes: a PNG named notes.txt reports image/png and plain text
// reports "". Name and extension still come from the path, keeping the case it was given.
TEST(FileMetadata, TypeComesFromTheContent) {
  TempDir dir;
  auto mp4 = dir / "movie.MP4";
  stdfs::copy_file(corpus("video/bbb_h264-aac_1920x1080_60fps_2s.mp4"), mp4);
  auto photo = dir / "photo.JPG";
  stdfs::copy_file(corpus("jpeg/nikon-p6000_exif-gps_640x480.jpg"), photo);
  auto png_named_txt = dir / "notes.txt";
  stdfs::copy_file(corpus("png/gray-alpha_400x300.png"), png_named_txt);
  write_file(dir / "plain.txt", "just some words\n");
  // Mode 0 (set just below) makes this file unreadable to anyone but root, so sniffing its type
  // must fail without failing the whole call.
  write_file(dir / "secret.mov", "x");
  ::chmod((dir / "secret.mov").c_str(), 0);
  stdfs::create_symlink(photo, dir / "link.jpg");
  // A dangling link counts as a missing file in the loop at the end.
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  stdfs::create_directory(dir / "folder");

  struct Case {
    stdfs::path path;
    const char* mime;
    const char* name;
    const char* ext;
  };
  // The last case passes "folder/" with its slash: the path is echoed back exactly as given, while
  // the name drops the slash.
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
    // The path field is the input string unchanged, not a canonical form.
    EXPECT_EQ(m->path, c.path.string());
    EXPECT_EQ(m->mime_type, c.mime) << c.path;
    EXPECT_EQ(m->file_name, c.name);
    EXPECT_EQ(m->extension, c.ext);
  }
  // This is the byte size of the copied corpus clip.
  EXPECT_EQ(fs::get_file_metadata(mp4.string())->size, 1297431u);
  // The size follows the link to the photo instead of reporting the link itself.
  EXPECT_EQ(fs::get_file_metadata((dir / "link.jpg").string())->size, stdfs::file_size(photo));
  // Root can read the mode-0 file, so the empty-type check only means something for other users.
  if (::geteuid() != 0) {  // root reads everything
    auto unreadable = fs::get_file_metadata((dir / "secret.mov").string());
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->mime_type, "");
  }
  // A path through a regular file ("plain.txt/x") is reported the same way as a missing one.
  for (auto missing : {dir / "dangling", dir / "nothing", dir / "plain.txt/x"})
    EXPECT_EQ(fs::get_file_metadata(missing.string()).error(), "File does not exist in the given path.");
}

// The header parser is chosen by extension, case-insensitively (".JPG" works). PNG bytes under a
// ".jpg" name therefore fail instead of being sniffed.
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
  // Every file in the WebP corpus folder must give a size, whatever its kind of encoding.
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
  // Drops the test clock so later tests see the real time again.
  void TearDown() override { fs::set_clock_for_tests(nullptr); }
  // Reads the file's birth time with statx (STATX_BTIME, not following links) and converts its
  // seconds plus nanoseconds to a system_clock time point. The test clocks are set relative to
  // this value.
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
  // 86,400,000 ms is 24 hours, so the limit argument is in milliseconds.
  const std::uint64_t day = 86'400'000;

  // At exactly 24 hours the age equals the limit, so the file stays; only files strictly older
  // than the limit go.
  fs::set_clock_for_tests([born] { return born + std::chrono::hours(24); });
  auto kept = run(fs::delete_stale_files(dir.path().string(), day));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());  // exactly 24 hours old stays

  // One microsecond past the limit is enough to remove the file.
  fs::set_clock_for_tests([born] { return born + std::chrono::hours(24) + std::chrono::nanoseconds(1000); });
  auto removed = run(fs::delete_stale_files(dir.path().string(), day));
  ASSERT_TRUE(removed);
  // Only the top-level regular file goes: the file inside "sub" is never reached and the symlink
  // is left alone.
  EXPECT_EQ(*removed, std::vector<std::string>{(dir / "a.mp4").string()});
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "inner.mp4"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
}

TEST_F(StalePurge, FilesBornAfterTheReferenceTimeStay) {
  TempDir dir;
  write_file(dir / "new.mp4", "n");
  auto born = birth(dir / "new.mp4");
  // The clock is set before the birth time, so the age is negative, and even a limit of 0 keeps
  // the file.
  fs::set_clock_for_tests([born] { return born - std::chrono::seconds(5); });
  auto r = run(fs::delete_stale_files(dir.path().string(), 0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  fs::set_clock_for_tests(nullptr);
  // With the real clock back, a short sleep gives the file an age above 0, so the limit of 0 now
  // removes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r = run(fs::delete_stale_files(dir.path().string(), 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(StalePurge, MissingFolderIsTheSystemError) {
  // A missing folder surfaces as the system's message with its errno in the "(os error N)" form.
  auto r = run(fs::delete_stale_files("/nonexistent-folder-ks", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// The app folder is "com.kestrelshrink.app" under the data home that ScopedDataHome points to,
// with an "assets" subfolder added to the app's file scope. A second call keeps what is already
// inside.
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
    // The scope covers only paths inside the folder, so a ".." step that leaves it is refused.
    EXPECT_FALSE(app.fs_scope()->is_allowed(*made / ".." / "other"));
    write_file(*made / "assets" / "keep.mp4", "k");
    ASSERT_TRUE(fs::setup_app_data_dir(app));
    EXPECT_TRUE(stdfs::exists(*made / "assets" / "keep.mp4"));
  }
  TempDir blocked;
  {
    stdfs::create_directories(blocked / "com.kestrelshrink.app");
    // A regular file named "assets" blocks creating the folder, and the setup reports EEXIST
    // instead of replacing it.
    write_file(blocked / "com.kestrelshrink.app" / "assets", "not a folder");
    ScopedDataHome home(blocked.path());
    auto r = fs::setup_app_data_dir(shell::HeadlessApp::create()->handle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists (os error 17)");
  }
}

// Each test gets its own temporary folder and headless app. move sends the "move_file" command
// with from/to strings, and names lists the folder's top-level entries sorted, so a leftover
// temporary or partial file shows up as an extra name.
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

// The same moves whether the file system makes unnamed files or the copy goes to a hidden
// sibling (as where it makes none).
class MoveBothWays : public FileCommands, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses between unnamed temporaries and a hidden sibling file. TearDown sets it
  // back to true for the tests that follow.
  void SetUp() override { fs::set_unnamed_temporaries_for_tests(GetParam()); }
  void TearDown() override { fs::set_unnamed_temporaries_for_tests(true); }
};

// Names the two instances Unnamed and Named in test output.
INSTANTIATE_TEST_SUITE_P(Temporaries, MoveBothWays, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// Moving over a longer existing file must leave only the new bytes, with no old tail, and the
// source's mode (0640) instead of the target's.
TEST_P(MoveBothWays, MoveKeepsContentAndPermissions) {
  write_file(dir / "out.mp4", "video bytes");
  ::chmod((dir / "out.mp4").c_str(), 0640);
  stdfs::create_directory(dir / "dest");
  write_file(dir / "dest" / "old.mp4", "old content that is longer");
  auto a = move(dir / "out.mp4", dir / "dest" / "old.mp4");
  ASSERT_TRUE(a.reply.ok) << a.reply.json;
  // A successful command replies with JSON null.
  EXPECT_EQ(a.reply.json, "null");
  EXPECT_FALSE(stdfs::exists(dir / "out.mp4"));
  EXPECT_EQ(read_file(dir / "dest" / "old.mp4"), "video bytes");
  struct stat st;
  ::stat((dir / "dest" / "old.mp4").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A new name in the folder.
  write_file(dir / "second.mp4", "second");
  ::chmod((dir / "second.mp4").c_str(), 0604);
  a = move(dir / "second.mp4", dir / "dest" / "new.mp4");
  ASSERT_EQ(a.reply.json, "null");
  EXPECT_EQ(read_file(dir / "dest" / "new.mp4"), "second");
  ::stat((dir / "dest" / "new.mp4").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  // Only "dest" remains at the top: both sources are gone and no hidden sibling was left.
  EXPECT_EQ(names(), std::vector<std::string>{"dest"});
  std::vector<std::string> dest;
  for (auto& e : stdfs::directory_iterator(dir / "dest")) dest.push_back(e.path().filename().string());
  std::sort(dest.begin(), dest.end());
  EXPECT_EQ(dest, (std::vector<std::string>{"new.mp4", "old.mp4"}));
}

// A target whose parent folder is missing fails with ENOENT, and the source stays where it was.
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
  // A folder as source cannot be read as a file, so the copy fails before the existing target is
  // touched.
  auto a = move(dir / "src", dir / "target.mp4");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(read_file(dir / "target.mp4"), "precious");
  // No partial or temporary file is left beside the target.
  EXPECT_EQ(names(), (std::vector<std::string>{"src", "target.mp4"}));
  // A folder in the way of the target: refused, nothing lost.
  write_file(dir / "a.mp4", "a");
  stdfs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "i");
  // A non-empty folder as target is refused, and both the source and the folder's contents
  // survive.
  a = move(dir / "a.mp4", dir / "taken");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(read_file(dir / "a.mp4"), "a");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "i");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.mp4", "src", "taken", "target.mp4"}));
}

// The same path, the same path through ".", and a hard link to the same inode are all treated as
// no-ops. A copy followed by removing the source would instead delete the only data.
TEST_F(FileCommands, MoveOntoItselfKeepsTheFile) {
  write_file(dir / "same.mp4", "content");
  stdfs::create_hard_link(dir / "same.mp4", dir / "hard.mp4");
  for (auto to : {dir / "same.mp4", dir.path() / "." / "same.mp4", dir / "hard.mp4"}) {
    auto a = move(dir / "same.mp4", to);
    EXPECT_EQ(a.reply.json, "null") << to;
    EXPECT_EQ(read_file(dir / "same.mp4"), "content") << to;
  }
}

// The copy succeeds but removing the source from the read-only folder fails with EACCES. The reply
// is that error, and both files exist afterwards.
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
  // delete_file removes a file or a link but refuses a folder. create_directory makes missing
  // parents, accepts a folder that already exists, and reports EEXIST or ENOTDIR when a file is in
  // the way.
  auto del = [&](const stdfs::path& p) { return call(app, "delete_file", json{{"path", p.string()}}); };
  auto mk = [&](const stdfs::path& p) { return call(app, "create_directory", json{{"path", p.string()}}); };
  EXPECT_EQ(del(dir / "none").reply.json, R"J("No such file or directory (os error 2)")J");
  stdfs::create_directory(dir / "folder");
  EXPECT_FALSE(del(dir / "folder").reply.ok);
  EXPECT_TRUE(stdfs::exists(dir / "folder"));
  write_file(dir / "f", "x");
  stdfs::create_symlink(dir / "f", dir / "l");
  // Deleting the link leaves the file it points to.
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

TEST_F(FileCommands, MoveWritesThroughALinkAtTheTarget) {
  // The link stays a link and its target gets the content, as writing to it would; a dangling
  // link creates its target.
  stdfs::create_directory(dir / "real");
  write_file(dir / "real" / "old.mp4", "old");
  // Relative link targets are resolved from the link's own folder, and a chain of two links is
  // followed to the end.
  stdfs::create_symlink("real/old.mp4", dir / "link.mp4");
  stdfs::create_symlink("link.mp4", dir / "chain.mp4");
  // A dangling link makes the move create the file it points to, real/new.mp4.
  stdfs::create_symlink(dir / "real" / "new.mp4", dir / "dangling.mp4");
  struct Case {
    const char* to;
    const char* lands;
  };
  for (auto [to, lands] : {Case{"link.mp4", "real/old.mp4"}, Case{"chain.mp4", "real/old.mp4"},
                           Case{"dangling.mp4", "real/new.mp4"}}) {
    write_file(dir / "a.mp4", std::string("content for ") + to);
    auto a = move(dir / "a.mp4", dir / to);
    ASSERT_EQ(a.reply.json, "null") << to;
    // The link itself is never replaced by a regular file.
    EXPECT_TRUE(stdfs::is_symlink(dir / to)) << to;
    EXPECT_EQ(read_file(dir / lands), std::string("content for ") + to);
    EXPECT_FALSE(stdfs::exists(dir / "a.mp4"));
  }
  // No temporary file is left in the folder after the three moves.
  EXPECT_EQ(names(), (std::vector<std::string>{"chain.mp4", "dangling.mp4", "link.mp4", "real"}));
}

// A read-only target refuses the write with EACCES, as a plain copy would. Both files keep their
// content, and nothing is left behind.
TEST_F(FileCommands, MoveOntoAnUnwritableTargetFailsAsACopyWould) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  write_file(dir / "a.mp4", "a");
  write_file(dir / "locked.mp4", "locked");
  ::chmod((dir / "locked.mp4").c_str(), 0444);
  auto a = move(dir / "a.mp4", dir / "locked.mp4");
  EXPECT_EQ(a.reply.json, R"J("Permission denied (os error 13)")J");
  EXPECT_EQ(read_file(dir / "locked.mp4"), "locked");
  EXPECT_EQ(read_file(dir / "a.mp4"), "a");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.mp4", "locked.mp4"}));
}

TEST_F(FileCommands, MoveToTheLongestNameWorks) {
  // 251 'n' plus ".mp4" gives 255 bytes, the usual limit for one name on Linux file systems, and
  // the move must still succeed at that length.
  std::string longest(255 - 4, 'n');
  longest += ".mp4";
  write_file(dir / "a.mp4", "a");
  auto a = move(dir / "a.mp4", dir / longest);
  ASSERT_EQ(a.reply.json, "null");
  EXPECT_EQ(read_file(dir / longest), "a");
}

TEST_F(FileCommands, MoveCopiesASourceThatReportsNoSize) {
  // Files of procfs read as size 0 but have content; the copy reads to the end. Its removal is
  // then refused, so the answer is that error and the copy stays.
  std::string expected = read_file("/proc/self/mountinfo").substr(0, 16);
  ASSERT_FALSE(expected.empty());
  auto a = move("/proc/self/mountinfo", dir / "copy.txt");
  // Removing a file under /proc is refused, so the reply is an error even though the copy was
  // written.
  EXPECT_FALSE(a.reply.ok);
  EXPECT_TRUE(read_file(dir / "copy.txt").starts_with(expected)) << read_file(dir / "copy.txt");
  // More than 100 bytes shows the copy read until end of file instead of trusting the reported
  // size of 0.
  EXPECT_GT(stdfs::file_size(dir / "copy.txt"), 100u);
}

TEST_P(MoveBothWays, MoveOntoAFullDiskSaysSo) {
  stdfs::create_directory(dir / "small");
  // Mounting a 1 MiB tmpfs usually needs privileges, so the test is skipped where the mount fails.
  if (::system(("mount -t tmpfs -o size=1m ks-test " + (dir / "small").string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  // 3 << 20 is 3 MiB, three times the mount's size, so the write must run out of space.
  write_file(dir / "big.mp4", std::string(3 << 20, 'v'));
  write_file(dir / "small" / "old.mp4", "old");
  auto a = move(dir / "big.mp4", dir / "small" / "old.mp4");
  std::vector<std::string> left;
  for (auto& e : stdfs::directory_iterator(dir / "small")) left.push_back(e.path().filename().string());
  // Results are collected before unmounting, because unmounting hides what the tmpfs held.
  std::string old = read_file(dir / "small" / "old.mp4");
  (void)::system(("umount " + (dir / "small").string()).c_str());
  EXPECT_EQ(a.reply.json, R"J("No space left on device (os error 28)")J");
  EXPECT_EQ(old, "old");
  // The old target keeps its content, no partial copy remains in the small folder, and the source
  // keeps all 3 MiB.
  EXPECT_EQ(left, std::vector<std::string>{"old.mp4"});
  EXPECT_EQ(stdfs::file_size(dir / "big.mp4"), 3u << 20);
}

// An empty path on either side fails as a missing file (ENOENT), and nothing in the folder
// changes.
TEST_F(FileCommands, MoveWithAnEmptyPathIsAnError) {
  write_file(dir / "a.mp4", "a");
  struct Case {
    std::string from, to;
  };
  for (const Case& c : {Case{(dir / "a.mp4").string(), ""}, Case{"", (dir / "b.mp4").string()}}) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto a = call(app, "move_file", json{{"from", c.from}, {"to", c.to}});
    EXPECT_EQ(a.reply.json, R"J("No such file or directory (os error 2)")J");
    EXPECT_EQ(read_file(dir / "a.mp4"), "a");
    EXPECT_EQ(names(), std::vector<std::string>{"a.mp4"});
  }
}

// A folder that takes no new entry: mode 0555, or for root, whom modes do not stop, the
// immutable attribute. Answers how, or nothing when neither can be set here.
std::string close_folder(const stdfs::path& folder) {
  // Returns "" when the chmod, the open, or either ioctl fails, so the caller can skip the test.
  if (::geteuid() != 0) return ::chmod(folder.c_str(), 0555) == 0 ? "mode 0555" : "";
  rt::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return "";
  flags |= FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? "immutable" : "";
}

// Clears the immutable flag first, because an immutable folder refuses chmod too. Then restores
// mode 0755 so TempDir can remove the folder.
void reopen_folder(const stdfs::path& folder) {
  rt::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  }
  ::chmod(folder.c_str(), 0755);
}

// In a folder that takes no new entries, moving over an existing file rewrites that file in place:
// same inode, new content, and the source's mode. A move to a new name fails with the same error
// that a plain create gives.
TEST_F(FileCommands, MoveOverAFileInAFolderThatTakesNoNewEntryWritesItInPlace) {
  const stdfs::path closed = dir / "closed", old = closed / "old.mp4";
  stdfs::create_directory(closed);
  write_file(old, "old content that is longer");
  ::chmod(old.c_str(), 0644);
  write_file(dir / "a.mp4", "new");
  ::chmod((dir / "a.mp4").c_str(), 0640);
  write_file(dir / "b.mp4", "b");
  struct stat before, after;
  ::stat(old.c_str(), &before);
  const std::string how = close_folder(closed);
  if (how.empty()) GTEST_SKIP() << "cannot close a folder to new entries here";
  SCOPED_TRACE(how);
  // What creating a file there answers: the error for a new name.
  int probe = ::open((closed / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // Captures the error text that an exclusive create gets here, which differs between mode 0555
  // and the immutable flag.
  const std::string refused = rt::os_error_text(errno);
  ASSERT_LT(probe, 0) << "the folder still takes new entries";

  auto over = move(dir / "a.mp4", old);
  auto fresh = move(dir / "b.mp4", closed / "new.mp4");
  std::vector<std::string> left;
  for (auto& e : stdfs::directory_iterator(closed)) left.push_back(e.path().filename().string());
  // The folder is reopened before any assertion can stop the test, so cleanup can always remove
  // it.
  reopen_folder(closed);

  EXPECT_EQ(over.reply.json, "null");
  EXPECT_EQ(read_file(old), "new");
  ::stat(old.c_str(), &after);
  // The inode is unchanged, so the file was written over, not replaced by a renamed copy.
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written over
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_FALSE(stdfs::exists(dir / "a.mp4"));
  EXPECT_EQ(fresh.reply.json, json(refused).dump());
  EXPECT_EQ(read_file(dir / "b.mp4"), "b");
  EXPECT_EQ(left, std::vector<std::string>{"old.mp4"});
}

// A FIFO or a folder with an image extension is refused without being read. Opening a FIFO to read
// would block until a writer appeared.
TEST(ImageDimension, NonRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  stdfs::create_directory(dir / "folder.png");
  for (auto p : {dir / "pipe.png", dir / "folder.png"}) {
    auto d = fs::get_image_dimension(p.string());
    ASSERT_FALSE(d) << p;
    // The error must not claim that the path is missing.
    EXPECT_NE(d.error(), fs::kImageDoesNotExist);
  }
}

// The reads of the system made by the calling thread so far.
std::uint64_t read_calls() {
  // Counts the read system calls of this thread only, from the "syscr:" entry of
  // /proc/thread-self/io, so reads on other threads do not count. Returns 0 when the entry is
  // absent.
  std::ifstream io("/proc/thread-self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "syscr:") return value;
  }
  return 0;
}

TEST(ImageDimension, JpegHeaderIsReadInLargeBlocks) {
  // Fill bytes before the frame header are legal and cost nothing to send: the reader must not
  // make one read of the system per byte or two.
  TempDir dir;
  std::string jpeg = "\xFF\xD8";
  // One MiB of 0xFF fill sits between the start marker and the frame header. Scanning it a byte or
  // two per read would take hundreds of thousands of reads.
  jpeg += std::string(1 << 20, '\xFF');
  jpeg += std::string("\xC0\x00\x11\x08\x00\x10\x00\x20", 8);
  jpeg += std::string(16, '\0');
  write_file(dir / "fill.jpg", jpeg);
  std::uint64_t before = read_calls();
  auto d = fs::get_image_dimension((dir / "fill.jpg").string());
  std::uint64_t reads = read_calls() - before;
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, std::pair(32u, 16u));
  // Under 200 reads for 1,048,576 fill bytes means blocks of more than about 5 KiB each.
  EXPECT_LT(reads, 200u);
}

TEST(AppDataDir, HomeFromTheUserDatabaseWhenHomeIsUnsetOrEmpty) {
  TempDir dir;
  // Saves HOME and XDG_DATA_HOME so they can be restored. XDG_DATA_HOME is then unset so the data
  // folder is worked out from HOME.
  std::optional<std::string> old_home, old_xdg;
  if (const char* h = std::getenv("HOME")) old_home = h;
  if (const char* x = std::getenv("XDG_DATA_HOME")) old_xdg = x;
  ::unsetenv("XDG_DATA_HOME");
  struct Case {
    std::optional<std::string> home;      // HOME; nothing: unset
    std::optional<std::string> database;  // the user database's home folder
    std::optional<std::string> data_dir;  // what the data directory must be
  };
  const std::string db = dir.path().string() + "/db-home";
  const std::string latin1 = dir.path().string() + "/caf\xe9";
  // An unset or empty HOME falls back to the user database's home, and a non-empty HOME wins over
  // it. A path holding a Latin-1 byte, from either source, gives no data folder.
  for (const auto& c : {Case{std::nullopt, db, db + "/.local/share"}, Case{"", db, db + "/.local/share"},
                        Case{std::nullopt, std::nullopt, std::nullopt}, Case{"", std::nullopt, std::nullopt},
                        Case{"/home/x", db, "/home/x/.local/share"}, Case{latin1, db, std::nullopt},
                        Case{std::nullopt, latin1, std::nullopt}}) {
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    // The hook captures the case by reference, which stays valid for the whole iteration in which
    // it is called.
    shell::PathResolver::set_user_database_home_for_tests([&] { return c.database; });
    auto got = shell::PathResolver::data_dir();
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.data_dir)
        << "HOME=" << c.home.value_or("(unset)") << " database=" << c.database.value_or("(none)");
  }
  // Start-up itself: the folder is made where the user database says.
  ::unsetenv("HOME");
  // With HOME unset, start-up must create the folder under the home that the user database
  // reports.
  shell::PathResolver::set_user_database_home_for_tests([&] { return std::optional(db); });
  auto made = fs::setup_app_data_dir(shell::HeadlessApp::create()->handle());
  shell::PathResolver::set_user_database_home_for_tests(nullptr);
  ::unsetenv("HOME");
  // The real lookup runs while HOME is still unset, and the environment is restored before any
  // assertion can return early.
  auto real = shell::PathResolver::data_dir();
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  if (old_xdg) ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(stdfs::is_directory(db + "/.local/share/com.kestrelshrink.app/assets"));
  // And the real user database, when it knows the user running the tests.
  if (::getpwuid(::getuid())) {
    EXPECT_TRUE(real.has_value());
  }
}

// A fake xdg-open placed first on PATH logs each argument on its own line. The D-Bus session and
// runtime folder are unset, so revealing falls back to opening a folder URI.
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
  // A file opens its own folder, a folder opens itself, and a missing file opens its parent. That
  // gives the two folder URIs and one parent URI expected below.
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "-folder with space" / "clip.mp4").string()));
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "-folder with space").string()));
  EXPECT_TRUE(commands::show_item_in_file_manager((dir / "missing.mp4").string()));
  ::setenv("PATH", "/nonexistent-bin", 1);
  // With nothing to run on PATH, starting the opener fails with ENOENT.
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
  // The openers run on their own, so the test waits up to two seconds (200 × 10 ms) for the three
  // lines.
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
