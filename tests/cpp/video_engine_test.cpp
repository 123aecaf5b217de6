// The video commands against the real transcoder on corpus clips: containers, progress, cancel,
// window destruction, concurrent jobs, failures, probe, thumbnail and the asset-directory purges.
#include <gtest/gtest.h>

#include <cmath>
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
  // Shorter than a second: an answer all the same, though no picture may exist.
  auto short_clip = run(commands::generate_video_thumbnail(
      app_->handle(), corpus("video/slowmo_h264_noaudio_1280x720_0.5s.mp4").string()));
  EXPECT_TRUE(short_clip) << short_clip.error();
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
