// The video commands against the real transcoder on corpus clips: containers, progress, cancel,
// window destruction, concurrent jobs, failures, probe, thumbnail and the asset-directory purges.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <regex>

#include "lib/commands/ffmpeg.h"
#include "lib/commands/fs.h"
#include "lib/domain/records.h"
#include "platform/runtime/child.h"
#include "video_support.h"

namespace {

using namespace video_test;
using nlohmann::json;

const char* kTiny = "video/bear_vp9_odd-161x121_29.97fps_1s.webm";
const char* kShort = "video/bbb_vp9_noaudio_320x180_10s.webm";
const char* kLong = "video/bbb_vp8-vorbis_1280x720_30s.webm";

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ffprobe's answer for one entry, or "" when it cannot read the file.
std::string ffprobe(const std::string& path, const std::string& entries) {
  std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries " + entries +
                    " -of default=noprint_wrappers=1:nokey=1 " + shell_quote(path) + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double seconds(const std::string& hms) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(hms.c_str(), "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

// Runs FFmpeg to make a test clip; fails the test when it cannot.
void make_clip(const std::string& ffmpeg_args) {
  std::string cmd = "ffmpeg -v error -nostdin " + ffmpeg_args + " -y";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The audio stream as "channels,layout".
std::string audio_layout(const std::string& path) {
  auto out = rt::run_to_end({"ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                         "stream=channels,channel_layout", "-of", "csv=p=0", path}});
  if (!out) return "";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The first frame as FFmpeg shows it (upright), shrunk to `w`x`h` RGB pixels: enough to see
// which colour lies where.
std::string colour_grid(const std::string& path, int w, int h) {
  auto out = rt::run_to_end({"ffmpeg", {"-v", "error", "-i", path, "-vframes", "1", "-vf",
                                        fmt::format("scale={}:{}:flags=area", w, h), "-f", "rawvideo",
                                        "-pix_fmt", "rgb24", "-"}});
  if (!out) return "";
  std::string grid;
  for (std::size_t i = 0; i + 2 < out->out.size(); i += 3) {
    auto c = [&](std::size_t k) { return static_cast<unsigned char>(out->out[i + k]); };
    grid += c(0) > 128 && c(2) < 128 ? 'R' : c(2) > 128 && c(0) < 128 ? 'B' : '?';
  }
  return grid;
}

commands::CompressVideoArgs job(const char* clip, std::string container) {
  commands::CompressVideoArgs a;
  a.video_path = corpus(clip).string();
  a.convert_to_extension = std::move(container);
  return a;
}

class Engine : public VideoEnv {
 protected:
  void SetUp() override {
    VideoEnv::SetUp();
    app_ = make_app();
    events_.attach(*app_);
  }
  std::future<commands::Result<domain::VideoCompressionResult>> start(commands::CompressVideoArgs a) {
    auto handle = app_->handle();
    return std::async(std::launch::async, [handle, a = std::move(a)]() mutable {
      return run(commands::compress_video(handle, std::move(a)));
    });
  }
  std::vector<json> progress(const std::string& video_id) { return progress(events_.events(), video_id); }
  static std::vector<json> progress(const std::vector<shell::Event>& events, const std::string& video_id) {
    std::vector<json> out;
    for (auto& e : events)
      if (e.name == "VideoCompressionProgress") {
        json p = json::parse(e.payload);
        if (p["videoId"] == video_id) out.push_back(p);
      }
    return out;
  }
  bool wait_for_progress(const std::string& video_id) {
    return events_.wait_until([&](const std::vector<shell::Event>& es) {
      for (auto& e : es)
        if (e.name == "VideoCompressionProgress" && json::parse(e.payload)["videoId"] == video_id)
          return true;
      return false;
    });
  }
  // The child is gone and reaped once the job has answered.
  void expect_no_children() {
    for (int i = 0; i < 50 && !child_pids().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(child_pids().empty());
  }

  std::shared_ptr<shell::HeadlessApp> app_;
  EventLog events_;
};

TEST_F(Engine, EveryContainerIsWrittenAndReadable) {
  for (const char* container : {"mp4", "mov", "avi", "mkv", "webm"}) {
    auto a = job(kTiny, container);
    a.preset_name = "thunderbolt";
    auto r = run(commands::compress_video(app_->handle(), a));
    ASSERT_TRUE(r) << container << ": " << r.error();
    EXPECT_TRUE(r->file_name.ends_with(std::string(".") + container));
    EXPECT_EQ(r->file_name.size(), 21 + 1 + std::string(container).size());
    EXPECT_EQ(r->file_path, (assets_ / r->file_name).string());
    EXPECT_EQ(r->actual_encoder, "libx264");
    EXPECT_EQ(r->actual_encoder_label, "CPU (libx264)");
    EXPECT_FALSE(r->did_fallback_to_cpu);
    // The odd 161x121 frame was padded to even sides.
    EXPECT_EQ(ffprobe(r->file_path, "stream=codec_name,width,height"),
              std::string(std::string(container) == "webm" ? "vp9" : "h264") + "\n162\n122")
        << container;
  }
  expect_no_children();
}

TEST_F(Engine, ProgressArrivesInOrderWithTheJobsIds) {
  // Long enough for several progress reports (one every half second).
  auto a = job("video/skyline_h264-aac_640x360_17s.mp4", "mkv");
  a.video_id = "batch-3";
  a.preset_name = "thunderbolt";
  a.dimensions = std::pair(320u, 180u);
  a.should_mute_video = true;
  auto r = start(a).get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name, "batch-3.mkv");
  EXPECT_EQ(ffprobe(r->file_path, "stream=width,height"), "320\n180");

  // The emitter may still be delivering after the answer.
  events_.wait_until([&](auto& es) { return progress(es, "batch-3").size() >= 2; }, 5s);
  auto events = progress("batch-3");
  ASSERT_GE(events.size(), 2u);
  const std::regex time(R"(\d\d:\d\d:\d\d\.\d{6})");
  double last = -1;
  for (auto& p : events) {
    EXPECT_EQ(p["fileName"], "batch-3.mkv");
    std::string t = p["currentDuration"];
    ASSERT_TRUE(std::regex_match(t, time)) << t;
    EXPECT_GE(seconds(t), last);
    last = seconds(t);
  }
  EXPECT_GT(last, 16.0);  // the last one is near the clip's end
}

TEST_F(Engine, CancelAnswersCancelledAndEndsTheChild) {
  auto a = job(kLong, "mp4");
  a.video_id = "to-cancel";
  a.preset_name = "ironclad";
  auto answer = start(a);
  ASSERT_TRUE(wait_for_progress("to-cancel"));
  // Other ids and unreadable payloads leave the job alone.
  app_->emit_to_window("main", "CancelInProgressCompression", R"({"videoId":"someone-else"})");
  app_->emit_to_window("main", "CancelInProgressCompression", "not json");
  app_->emit_to_window("main", "CancelInProgressCompression", "{}");
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  app_->emit_to_window("main", "CancelInProgressCompression",
                       R"({"videoId":"to-cancel","extra":[1,2]})");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CANCELLED");
  expect_no_children();
}

// What reaches a job while its encoder is chosen, and the answer it gives.
struct EarlyStop {
  const char* name;
  void (*act)(shell::HeadlessApp&);
  const char* answer;
};
void PrintTo(const EarlyStop& c, std::ostream* os) { *os << c.name; }

class WhileTheEncoderIsChosen : public Engine, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(WhileTheEncoderIsChosen, NoTranscodeStarts) {
  // A sidecar whose VideoToolbox test passes at detection and whose live test is slow; every
  // other call is the real transcoder.
  TempDir dir;
  const std::string mark = (dir.path() / "detected").string();
  const std::string ran = (dir.path() / "transcoded").string();
  write_script(dir.path() / gpu::kSidecarName,
               "case \" $* \" in\n"
               "  *\" -c:v h264_videotoolbox \"*) [ -e '" + mark + "' ] && { sleep 2; exit 1; }; : > '" +
                   mark + "'; exit 0 ;;\n"
               "esac\n: > '" + ran + "'\nexec '" + (real_sidecar_dir() / gpu::kSidecarName).string() +
                   "' \"$@\"\n");
  app_ = make_app(dir.path());
  auto a = job(kShort, "mp4");
  a.video_id = "early";
  auto answer = start(a);
  // During the live test of the encoder.
  for (int i = 0; i < 100 && !stdfs::exists(mark); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  GetParam().act(*app_);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().answer);
  EXPECT_FALSE(stdfs::exists(ran)) << "the transcoder was started";
  EXPECT_FALSE(stdfs::exists(assets_ / "early.mp4"));
  expect_no_children();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhileTheEncoderIsChosen,
    ::testing::Values(
        EarlyStop{"Cancel",
                  [](shell::HeadlessApp& app) {
                    app.emit_to_window("main", "CancelInProgressCompression", R"({"videoId":"early"})");
                  },
                  "CANCELLED"},
        EarlyStop{"WindowDestroyed", [](shell::HeadlessApp& app) { app.destroy_window("main"); },
                  "Could not attach to main window"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, WindowDestroyedKillsTheChild) {
  LogCapture logs;
  auto a = job(kLong, "mp4");
  a.video_id = "orphan";
  a.preset_name = "ironclad";
  auto answer = start(a);
  ASSERT_TRUE(wait_for_progress("orphan"));
  app_->destroy_window("main");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  // Killed by its own listener: not a transcoder failure, and nobody is left to read it.
  auto r = answer.get();
  EXPECT_TRUE(r) << r.error();
  expect_no_children();
  EXPECT_GE(logs.count("child process killed."), 1);
  // Without the window the next job starts nothing.
  auto refused = run(commands::compress_video(app_->handle(), job(kTiny, "mp4")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not attach to main window");
  expect_no_children();
}

TEST_F(Engine, TwoJobsAtOnceEachGetTheirOwnAnswer) {
  auto a = job(kShort, "mp4");
  a.video_id = "left";
  a.dimensions = std::pair(160u, 90u);
  auto b = job(kTiny, "webm");
  b.video_id = "right";
  auto fa = start(a);
  auto fb = start(b);
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->file_name, "left.mp4");
  EXPECT_EQ(rb->file_name, "right.webm");
  events_.wait_until([&](auto& es) { return !progress(es, "left").empty() && !progress(es, "right").empty(); }, 5s);
  for (auto& p : progress("left")) EXPECT_EQ(p["fileName"], "left.mp4");
  for (auto& p : progress("right")) EXPECT_EQ(p["fileName"], "right.webm");
  expect_no_children();
}

TEST_F(Engine, TranscoderFailureIsAnError) {
  struct Case {
    const char* clip;
    std::string mention;
  };
  for (auto c : {Case{"bad/text-file-renamed.mp4", "Invalid data found when processing input"},
                 Case{"bad/truncated-50pct_moov-missing.mp4", "Invalid data found when processing input"},
                 Case{"bad/zero-bytes.mp4", "Invalid data found when processing input"}}) {
    auto r = run(commands::compress_video(app_->handle(), job(c.clip, "mp4")));
    ASSERT_FALSE(r) << c.clip;
    EXPECT_TRUE(r.error().starts_with("Video compression failed (exit status: 1): ")) << r.error();
    EXPECT_NE(r.error().find(c.mention), std::string::npos) << r.error();
  }
  // "-" is a file name, not standard input: the job fails at once instead of waiting.
  auto stdin_like = job("", "mp4");
  stdin_like.video_path = "-";
  auto r_dash = run(commands::compress_video(app_->handle(), stdin_like));
  ASSERT_FALSE(r_dash);
  EXPECT_NE(r_dash.error().find("No such file or directory"), std::string::npos) << r_dash.error();
  // An encoder option the transcoder refuses fails the same way.
  auto a = job(kTiny, "mp4");
  a.fps = "not-a-rate";
  auto r = run(commands::compress_video(app_->handle(), a));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Video compression failed")) << r.error();
  // The reason comes lines before FFmpeg's generic last line; it is in the text, without the
  // addresses of FFmpeg's log prefixes.
  auto huge = job(kTiny, "mp4");
  huge.dimensions = std::pair(100000u, 100000u);
  auto r_huge = run(commands::compress_video(app_->handle(), huge));
  ASSERT_FALSE(r_huge);
  EXPECT_TRUE(r_huge.error().starts_with("Video compression failed (exit status: 1): ")) << r_huge.error();
  EXPECT_NE(r_huge.error().find("Picture size 100000x100000 is invalid"), std::string::npos)
      << r_huge.error();
  EXPECT_EQ(r_huge.error().find(" @ 0x"), std::string::npos) << r_huge.error();
  expect_no_children();
}

// A 5.1 AAC source whose decoder names no channel layout: the audio encoder of MP4 and MOV
// needs one. All six channels survive.
TEST_F(Engine, SurroundAacSourceKeepsItsChannels) {
  for (const char* container : {"mp4", "mov"}) {
    auto a = job("video/bbb_h264-aac_1920x1080_60fps_2s.mp4", container);
    a.dimensions = std::pair(320u, 180u);  // keeps the encode short
    auto r = run(commands::compress_video(app_->handle(), a));
    ASSERT_TRUE(r) << container << ": " << r.error();
    auto out = rt::run_to_end({"ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                           "stream=codec_name,channels,channel_layout", "-of", "csv=p=0",
                                           r->file_path}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "aac,6,5.1\n") << container;
  }
  expect_no_children();
}

// A phone clip stores landscape frames and a quarter-turn rotation; FFmpeg shows it, thumbnails
// it and filters it upright. The probe's size, the typed size, the editor's crop (made on the
// upright thumbnail) and the scale all mean the upright picture.
TEST_F(Engine, QuarterTurnedClipKeepsTheShapeItIsShownIn) {
  // Coded 640x360, red left and blue right, re-muxed with a quarter turn: shown 360x640, blue
  // on top.
  const std::string coded = (data_.path() / "landscape.mp4").string();
  const std::string clip = (data_.path() / "portrait.mp4").string();
  make_clip("-f lavfi -i color=c=red:s=320x360:d=1:r=10 -f lavfi -i color=c=blue:s=320x360:d=1:r=10 "
            "-filter_complex hstack -c:v libx264 -preset ultrafast " + shell_quote(coded));
  make_clip("-i " + shell_quote(coded) + " -c copy -metadata:s:v:0 rotate=90 " + shell_quote(clip));
  ASSERT_EQ(ffprobe(clip, "stream=width,height,sample_aspect_ratio"), "640\n360\n1:1");
  ASSERT_EQ(ffprobe(clip, "stream_side_data=rotation"), "90");
  ASSERT_EQ(colour_grid(clip, 1, 2), "BR");

  auto info = run(commands::get_video_info(app_->handle(), clip));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dimensions, std::pair(360u, 640u));
  auto thumb = run(commands::generate_video_thumbnail(app_->handle(), clip));
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(ffprobe(thumb->file_path, "stream=width,height"), "360\n640");

  struct Case {
    const char* name;
    std::pair<std::uint32_t, std::uint32_t> size;
    std::vector<json> steps;
    std::string want_size, want_grid;
    int grid_w, grid_h;
  };
  const Case cases[] = {
      {"halved", {180, 320}, {}, "180\n320", "BR", 1, 2},
      {"size switch left as it is", {360, 640}, {}, "360\n640", "BR", 1, 2},
      // Rotate left: 640x360 with blue on the left; the crop keeps the left half, in the
      // coordinates of the editor's upright picture.
      {"rotate left and crop",
       {160, 180},
       {{{"type", "rotate"}, {"value", -90}},
        {{"type", "crop"}, {"value", {{"left", 0}, {"top", 0}, {"width", 320}, {"height", 360}}}}},
       "160\n180",
       "B",
       1,
       1},
      {"flip and crop the bottom",
       {360, 320},
       {{{"type", "flip"}, {"value", {{"horizontal", false}, {"vertical", true}}}},
        {{"type", "crop"}, {"value", {{"left", 0}, {"top", 320}, {"width", 360}, {"height", 320}}}}},
       "360\n320",
       "B",
       1,
       1},
  };
  for (const auto& c : cases) {
    auto a = job("", "mp4");
    a.video_path = clip;
    a.preset_name = "thunderbolt";
    a.dimensions = c.size;
    if (!c.steps.empty()) a.transforms_history = c.steps;
    auto r = run(commands::compress_video(app_->handle(), a));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(ffprobe(r->file_path, "stream=width,height"), c.want_size) << c.name;
    EXPECT_EQ(ffprobe(r->file_path, "stream=sample_aspect_ratio"), "1:1") << c.name;
    // The frames are upright: no rotation is left for a player to apply again.
    EXPECT_EQ(ffprobe(r->file_path, "stream_side_data=rotation"), "") << c.name;
    EXPECT_EQ(colour_grid(r->file_path, c.grid_w, c.grid_h), c.want_grid) << c.name;
  }

  // A phone's own clip, without a sample aspect: half its shown size, upright.
  auto phone = job("video/iphone4s_rotate90_h264-aac_568x320_29.97fps_2.2s.mov", "mp4");
  auto phone_info = run(commands::get_video_info(app_->handle(), phone.video_path));
  ASSERT_TRUE(phone_info) << phone_info.error();
  EXPECT_EQ(phone_info->dimensions, std::pair(320u, 568u));
  phone.dimensions = std::pair(160u, 284u);
  auto r = run(commands::compress_video(app_->handle(), phone));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ffprobe(r->file_path, "stream=width,height"), "160\n284");
  EXPECT_EQ(ffprobe(r->file_path, "stream_side_data=rotation"), "");
  expect_no_children();
}

// Surround layouts of AC-3 (5.1(side), 5.0(side)) and 6.1: WebM takes all their channels as the
// Opus encoder's layouts; MP4 and MOV get layouts that read back by name.
TEST_F(Engine, SurroundLayoutsReachEveryContainerByName) {
  struct Source {
    const char* layout;
    const char* codec;
    const char* source;  // as the made clip reads back
    const char* webm;
    const char* mp4;
  };
  for (auto src : {Source{"5.1(side)", "ac3", "6,5.1(side)", "6,5.1", "6,5.1"},
                   Source{"5.0(side)", "ac3", "5,5.0(side)", "5,5.0", "5,5.0"},
                   Source{"6.1", "flac", "7,6.1", "7,6.1", "8,7.1"}}) {
    const std::string clip = (data_.path() / fmt::format("surround-{}.mkv", src.source)).string();
    make_clip(fmt::format("-f lavfi -i sine=f=440:d=0.5,aformat=channel_layouts={} -f lavfi -i "
                          "color=c=red:s=64x48:d=0.5:r=10 -c:a {} -c:v libx264 -preset ultrafast {}",
                          shell_quote(src.layout), src.codec, shell_quote(clip)));
    ASSERT_EQ(audio_layout(clip), src.source);
    for (const char* container : {"webm", "mp4", "mov"}) {
      auto a = job("", container);
      a.video_path = clip;
      auto r = run(commands::compress_video(app_->handle(), a));
      ASSERT_TRUE(r) << src.layout << " to " << container << ": " << r.error();
      EXPECT_EQ(audio_layout(r->file_path), std::string(container) == "webm" ? src.webm : src.mp4)
          << src.layout << " to " << container;
    }
  }
  expect_no_children();
}

// The asset folder on a small file system that fills up: the job fails with FFmpeg's words,
// also where FFmpeg itself ends with status 0 (the trailer or the close failed), and leaves no
// cut file behind.
class FullDisk : public Engine {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(assets_.c_str(), MNT_DETACH);
    Engine::TearDown();
  }
  // Mounts a small tmpfs on the asset folder and fills it up to `free_bytes`.
  bool mount_full(std::uint64_t free_bytes) {
    if (mounted_) ::umount2(assets_.c_str(), MNT_DETACH);
    mounted_ = ::mount("tmpfs", assets_.c_str(), "tmpfs", 0, "size=8m") == 0;
    if (!mounted_) return false;
    struct statvfs vfs{};
    EXPECT_EQ(::statvfs(assets_.c_str(), &vfs), 0);
    const std::uint64_t avail = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t page = vfs.f_frsize;
    const std::uint64_t keep = free_bytes / page * page;
    std::string fill = (assets_ / "fill").string();
    int fd = ::open(fill.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(avail - keep)), 0);
    ::close(fd);
    return true;
  }
  bool mounted_ = false;
};

TEST_F(FullDisk, FailedWriteIsAnErrorAndLeavesNoFile) {
  const std::string clip = (data_.path() / "thirty.mp4").string();
  make_clip("-f lavfi -i testsrc2=s=320x240:r=24:d=30 -f lavfi -i sine=d=30 -c:v libx264 -preset "
            "ultrafast -c:a aac -shortest " + shell_quote(clip));
  struct Case {
    std::string container;
    bool mute;
    std::uint64_t free;  // 0: just short of the whole output
  };
  std::vector<Case> cases;
  for (const char* c : {"mp4", "mov", "mkv"})
    for (bool mute : {false, true}) cases.push_back({c, mute, 32 * 1024});
  cases.push_back({"mp4", false, 0});
  cases.push_back({"mkv", false, 0});

  for (const auto& c : cases) {
    auto a = job("", c.container);
    a.video_path = clip;
    a.video_id = "full";
    a.preset_name = "thunderbolt";
    a.should_mute_video = c.mute;
    std::uint64_t free = c.free;
    if (free == 0) {
      // The same job on a roomy disk gives the output's size.
      if (mounted_) {
        ::umount2(assets_.c_str(), MNT_DETACH);
        mounted_ = false;
      }
      auto whole = run(commands::compress_video(app_->handle(), a));
      ASSERT_TRUE(whole) << whole.error();
      free = stdfs::file_size(whole->file_path) - 1;
      stdfs::remove(whole->file_path);
    }
    if (!mount_full(free)) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root or CAP_SYS_ADMIN): "
                                        << std::strerror(errno);
    const std::string what = c.container + (c.mute ? " muted" : "") + ", " + std::to_string(free) + " bytes free";
    auto r = run(commands::compress_video(app_->handle(), a));
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().starts_with("Video compression failed (")) << what << ": " << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << what << ": " << r.error();
    EXPECT_FALSE(stdfs::exists(assets_ / ("full." + c.container))) << what;
    if (c.free == 0 && c.container == "mp4") {  // FFmpeg's own status is 0 here
      EXPECT_NE(r.error().find("(the output could not be written)"), std::string::npos) << r.error();
    }
  }
  expect_no_children();
}

// A second job under the id of a running one would write the same file and share its progress
// and cancel requests: it is refused, and the id is free again once the first has ended.
TEST_F(Engine, RunningVideoIdIsNotTakenTwice) {
  auto a = job(kLong, "mp4");
  a.video_id = "twin";
  a.preset_name = "ironclad";
  auto first = start(a);
  ASSERT_TRUE(wait_for_progress("twin"));
  auto second = run(commands::compress_video(app_->handle(), job(kTiny, "mkv")));
  ASSERT_TRUE(second) << second.error();  // another id runs alongside
  auto same = job(kTiny, "mkv");
  same.video_id = "twin";
  auto refused = run(commands::compress_video(app_->handle(), same));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A compression with the video id \"twin\" is already running.");
  EXPECT_FALSE(stdfs::exists(assets_ / "twin.mkv"));
  app_->emit_to_window("main", "CancelInProgressCompression", R"({"videoId":"twin"})");
  EXPECT_EQ(error_of(first.get()), "CANCELLED");
  auto again = run(commands::compress_video(app_->handle(), same));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->file_name, "twin.mkv");
  expect_no_children();
}

TEST_F(Engine, RefusedRequestsStartNothing) {
  struct Case {
    std::string container;
    std::optional<std::string> id;
    std::string error;
  };
  for (const auto& c : {Case{"MP4", std::nullopt, "Invalid convert to extension."},
                        Case{"Mp4", std::nullopt, "Invalid convert to extension."},
                        Case{"mpeg", std::nullopt, "Invalid convert to extension."},
                        Case{"mp4", "a/b", "Invalid video id: it must not contain \"/\" or a NUL byte."},
                        Case{"mp4", "../escape", "Invalid video id: it must not contain \"/\" or a NUL byte."},
                        Case{"mp4", std::string("a\0b", 3),
                             "Invalid video id: it must not contain \"/\" or a NUL byte."}}) {
    auto a = job(kTiny, c.container);
    a.video_id = c.id;
    auto r = run(commands::compress_video(app_->handle(), a));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(stdfs::is_empty(assets_));
}

TEST_F(Engine, EmptyVideoIdNamesTheFileByItsContainer) {
  auto a = job(kTiny, "mp4");
  a.video_id = "";
  auto r = run(commands::compress_video(app_->handle(), a));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name, ".mp4");
  EXPECT_TRUE(stdfs::exists(assets_ / ".mp4"));
}

TEST_F(Engine, StalePurgeRemovesOnlyFilesOlderThanADay) {
  write_file(assets_ / "old.mp4", "x");
  std::this_thread::sleep_for(200ms);
  write_file(assets_ / "new.mp4", "x");
  stdfs::create_directory(assets_ / "keep");
  write_file(assets_ / "keep" / "inner.mp4", "x");
  // Seen from one day less 50 ms later, old.mp4 is 150 ms past the limit and new.mp4 is not.
  const auto reference = std::chrono::system_clock::now() + 24h - 50ms;
  fs::set_clock_for_tests([reference] { return reference; });
  // Purged even though the request is then refused.
  auto r = run(commands::compress_video(app_->handle(), job(kTiny, "MP4")));
  EXPECT_EQ(error_of(r), "Invalid convert to extension.");
  EXPECT_FALSE(stdfs::exists(assets_ / "old.mp4"));
  EXPECT_TRUE(stdfs::exists(assets_ / "new.mp4"));
  EXPECT_TRUE(stdfs::exists(assets_ / "keep" / "inner.mp4"));
}

TEST_F(Engine, DeleteCacheRemovesFilesAndLeavesFolders) {
  write_file(assets_ / "a.mp4", "x");
  write_file(assets_ / "b.jpg", "x");
  stdfs::create_directory(assets_ / "sub");
  write_file(assets_ / "sub" / "c.mp4", "x");
  std::this_thread::sleep_for(5ms);
  auto r = run(commands::delete_cache(app_->handle()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(stdfs::exists(assets_ / "a.mp4"));
  EXPECT_FALSE(stdfs::exists(assets_ / "b.jpg"));
  EXPECT_TRUE(stdfs::exists(assets_ / "sub" / "c.mp4"));

  stdfs::remove_all(assets_);
  auto missing = run(commands::delete_cache(app_->handle()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- probe ----

class Probe : public Engine, public ::testing::WithParamInterface<const char*> {};

TEST_P(Probe, AgreesWithFfprobe) {
  const std::string path = corpus(GetParam()).string();
  auto info = run(commands::get_video_info(app_->handle(), path));
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->dimensions);
  EXPECT_EQ(fmt::format("{}\n{}", info->dimensions->first, info->dimensions->second),
            ffprobe(path, "stream=width,height"));
  ASSERT_TRUE(info->fps);
  // The report shows the average rate.
  std::string rate = ffprobe(path, "stream=avg_frame_rate");
  double num = 0, den = 1;
  std::sscanf(rate.c_str(), "%lf/%lf", &num, &den);
  EXPECT_NEAR(*info->fps, num / den, 0.006) << rate;  // printed with two decimals
  ASSERT_TRUE(info->duration);
  std::string duration = ffprobe(path, "format=duration");
  if (duration == "N/A") EXPECT_EQ(*info->duration, "N/A");
  else EXPECT_NEAR(seconds(*info->duration), std::stod(duration), 0.006) << *info->duration;
  expect_no_children();
}

INSTANTIATE_TEST_SUITE_P(Clips, Probe,
                         ::testing::Values("video/bear_vp9_odd-161x121_29.97fps_1s.webm",
                                           "video/bird_mpeg4-mp3_960x400_23.976fps_4s.avi",
                                           "video/concert_h264-pcm_1920x1080_50fps_2s.mov",
                                           "video/skyline_h264-aac_640x360_17s.mp4"));

TEST_F(Engine, ProbeWithoutDurationAndFailures) {
  auto no_duration = run(commands::get_video_info(
      app_->handle(), corpus("video/webcam_h264-in-matroska_no-duration_640x480.webm").string()));
  ASSERT_TRUE(no_duration) << no_duration.error();
  EXPECT_EQ(domain::to_json(*no_duration), R"({"duration":"N/A","dimensions":[640,480],"fps":30.3})");
  // A rate printed as "1k fps" is no number followed by " fps": null, the rest is read.
  auto kilo = run(commands::get_video_info(app_->handle(), corpus("video/webcam_h264-ac3_1080x720_1s.mkv").string()));
  ASSERT_TRUE(kilo) << kilo.error();
  EXPECT_EQ(domain::to_json(*kilo), R"({"duration":"00:00:01.07","dimensions":[1080,720],"fps":null})");

  // Unreadable input is no error: every field is null.
  auto garbage = run(commands::get_video_info(app_->handle(), corpus("bad/text-file-renamed.mp4").string()));
  ASSERT_TRUE(garbage) << garbage.error();
  EXPECT_EQ(domain::to_json(*garbage), R"({"duration":null,"dimensions":null,"fps":null})");

  auto missing = run(commands::get_video_info(app_->handle(), "/no/such/clip.mp4"));
  EXPECT_EQ(error_of(missing), "File does not exist in given path.");

  // A folder passes the existence check and reaches the transcoder.
  auto folder = run(commands::get_video_info(app_->handle(), data_.path().string()));
  EXPECT_TRUE(folder) << folder.error();
  expect_no_children();
}

// A tag holding a Latin-1 byte comes before the Duration line; the lines after it still count.
TEST_F(Engine, ProbeReadsPastATagInAForeignEncoding) {
  const std::string clip = (data_.path() / "latin1.mkv").string();
  const std::string make = "ffmpeg -v error -f lavfi -i color=c=blue:s=64x48:d=1:r=25 -c:v libx264 "
                           "-preset ultrafast -metadata title=$(printf 'caf\\351') -y " +
                           shell_quote(clip);
  ASSERT_EQ(std::system(("sh -c " + shell_quote(make)).c_str()), 0);
  auto info = run(commands::get_video_info(app_->handle(), clip));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(domain::to_json(*info), R"({"duration":"00:00:01.00","dimensions":[64,48],"fps":25.0})");
}

// ---- thumbnail ----

TEST_F(Engine, ThumbnailIsAJpegOneSecondIn) {
  const std::string clip = corpus("video/cockatoo_h264-mp3_1280x720_20fps_14s.mp4").string();
  auto a = run(commands::generate_video_thumbnail(app_->handle(), clip));
  auto b = run(commands::generate_video_thumbnail(app_->handle(), clip));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id.size(), 21u);
  EXPECT_EQ(a->file_name, a->id + ".jpg");
  EXPECT_EQ(a->file_path, (assets_ / a->file_name).string());
  std::string bytes = read_file(a->file_path);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(ffprobe(a->file_path, "stream=codec_name,width,height"), "mjpeg\n1280\n720");

  // The picture is the frame at one second, not the first one.
  auto frame_at = [&](const char* at, const std::string& out) {
    std::string cmd = "ffmpeg -v error -ss " + std::string(at) + " -i " + shell_quote(clip) +
                      " -vframes 1 -y " + shell_quote(out);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  frame_at("00:00:01.00", (data_.path() / "at1.jpg").string());
  frame_at("0", (data_.path() / "at0.jpg").string());
  EXPECT_EQ(read_file(data_.path() / "at1.jpg"), bytes);
  EXPECT_NE(read_file(data_.path() / "at0.jpg"), bytes);
  expect_no_children();
}

// A clip of a second or less has no frame one second in: its picture is taken from its middle.
TEST_F(Engine, ThumbnailOfAClipOfASecondOrLess) {
  struct Case {
    std::string clip;
    std::string size;
  };
  std::vector<Case> cases = {{corpus("video/slowmo_h264_noaudio_1280x720_0.5s.mp4").string(), "1280\n720"},
                             {corpus("video/phone-portrait_rotate90_h264-aac_3840x2160_vfr_0.3s.mp4").string(),
                              "2160\n3840"}};
  for (const char* d : {"0.5", "1"}) {
    std::string clip = (data_.path() / fmt::format("counter-{}s.mp4", d)).string();
    make_clip(fmt::format("-f lavfi -i testsrc=s=160x120:r=30:d={} -c:v libx264 -preset ultrafast {}", d,
                          shell_quote(clip)));
    cases.push_back({clip, "160\n120"});
  }
  for (const auto& c : cases) {
    auto thumb = run(commands::generate_video_thumbnail(app_->handle(), c.clip));
    ASSERT_TRUE(thumb) << thumb.error();
    std::string bytes = read_file(thumb->file_path);
    ASSERT_GE(bytes.size(), 3u) << c.clip;
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(ffprobe(thumb->file_path, "stream=width,height"), c.size) << c.clip;
  }
  // The 1-s counter's picture is its middle frame, not its first.
  const std::string one = cases.back().clip;
  auto thumb = run(commands::generate_video_thumbnail(app_->handle(), one));
  ASSERT_TRUE(thumb);
  const std::string middle = (data_.path() / "middle.jpg").string();
  make_clip("-i " + shell_quote(one) + " -ss 0.500 -vframes 1 -update 1 " + shell_quote(middle));
  EXPECT_EQ(read_file(thumb->file_path), read_file(middle));
  expect_no_children();
}

// The image writer must not read the path as a numbered pattern: the picture lands at the
// answered path even when the data folder's name holds "%d", and not in the folder the pattern
// would name.
TEST_F(Engine, ThumbnailPathIsTakenLiterally) {
  const stdfs::path data = data_.path() / "x%dy";
  stdfs::create_directories(data_.path() / "x1y" / "com.kestrelshrink.app" / "assets");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  app_ = make_app();
  auto thumb = run(commands::generate_video_thumbnail(app_->handle(), corpus(kShort).string()));
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->file_path, (data / "com.kestrelshrink.app" / "assets" / thumb->file_name).string());
  std::string bytes = read_file(thumb->file_path);
  ASSERT_GE(bytes.size(), 3u) << thumb->file_path;
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_TRUE(stdfs::is_empty(data_.path() / "x1y" / "com.kestrelshrink.app" / "assets"));
}

TEST_F(Engine, ThumbnailEdgeCases) {
  EXPECT_EQ(error_of(run(commands::generate_video_thumbnail(app_->handle(), "/no/such.mp4"))),
            "File does not exist in given path.");
  // An unreadable file: an answer all the same, though no picture exists.
  auto garbage = run(commands::generate_video_thumbnail(app_->handle(),
                                                        corpus("bad/text-file-renamed.mp4").string()));
  ASSERT_TRUE(garbage) << garbage.error();
  EXPECT_FALSE(stdfs::exists(garbage->file_path));
  app_->destroy_window("main");
  EXPECT_EQ(error_of(run(commands::generate_video_thumbnail(app_->handle(), corpus(kTiny).string()))),
            "Could not attach to main window");
  EXPECT_EQ(error_of(run(commands::get_video_info(app_->handle(), corpus(kTiny).string()))),
            "Could not attach to main window");
  expect_no_children();
}

}  // namespace

namespace {

// A job's progress emitter waits for its reader; both go to the blocking pool one right after
// the other, so the second must never queue behind the first on a single idle thread.
TEST(BlockingPool, BackToBackJobsBothRunWithOneIdleThread) {
  std::promise<void> warmed;
  rt::BlockingPool::get().submit([&] { warmed.set_value(); });
  warmed.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // that thread is idle now

  auto b_ran = std::make_shared<std::promise<void>>();
  auto a_saw_b = std::make_shared<std::promise<bool>>();
  auto seen = a_saw_b->get_future();
  rt::BlockingPool::get().submit([b = b_ran->get_future().share(), a_saw_b]() mutable {
    a_saw_b->set_value(b.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  });
  rt::BlockingPool::get().submit([b_ran] { b_ran->set_value(); });
  EXPECT_TRUE(seen.get());
}

}  // namespace
