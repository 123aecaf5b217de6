// Encoder detection, its caches and the encoder choice, with a fake transcoder whose
// VideoToolbox test passes or fails; and what the wrapper answers without a transcoder or a
// data folder.
#include <gtest/gtest.h>

#include <future>

#include "lib/commands/ffmpeg.h"
#include "lib/commands/fs.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "video_support.h"

namespace {

using namespace video_test;
using gpu::HwEncoder;

// Pass makes the VideoToolbox test exit 0, and Fail makes it print an unknown-encoder message to
// stderr and exit 1. PassOnce lets the first test pass and leave a marker file, so every later
// test fails.
enum class Vt { Pass, Fail, PassOnce };

// A transcoder that logs every command line and passes or fails the VideoToolbox test.
class FakeSidecar : public VideoEnv {
 protected:
  // Writes a shell script under the sidecar's name in dir_. Each run appends its arguments to
  // calls.log. Only a run that names h264_videotoolbox as the video codec sleeps `delay` seconds
  // and then acts by `mode`; every other run exits 0. Calling it again replaces the script.
  void install(Vt mode, const char* delay = "0") {
    const std::string log = (dir_.path() / "calls.log").string();
    const std::string mark = (dir_.path() / "passed-once").string();
    // In the PassOnce branch the marker is created only when it is absent, so the second and later
    // tests take the `exit 1` path.
    std::string vt = mode == Vt::Pass   ? "exit 0"
                     : mode == Vt::Fail ? "echo \"Unknown encoder 'h264_videotoolbox'\" >&2; exit 1"
                                        : "[ -e '" + mark + "' ] && exit 1; : > '" + mark + "'; exit 0";
    // The arguments are padded with spaces on both sides, so the pattern matches whole words, also
    // at the start or end of the command line.
    write_script(dir_.path() / gpu::kSidecarName,
                 "echo \"$*\" >> '" + log + "'\n"
                 "case \" $* \" in *\" -c:v h264_videotoolbox \"*) sleep " + std::string(delay) +
                     "; " + vt + " ;; esac\nexit 0\n");
  }
  // The codecs that were test-encoded since the last call.
  std::vector<std::string> take_tests() {
    std::vector<std::string> codecs;
    std::istringstream lines(read_file(dir_.path() / "calls.log"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("-f lavfi -i color=c=black:s=256x256 -c:v ")) {
        // 41 is the length of the prefix checked above, so `rest` begins with the codec name, e.g.
        // "h264_videotoolbox -vframes 1 -f null -".
        std::string rest = line.substr(41);
        codecs.push_back(rest.substr(0, rest.find(' ')));
        // Every test encode must end exactly with one frame written to the null muxer.
        EXPECT_EQ(rest.substr(rest.find(' ')), " -vframes 1 -f null -");
      }
    std::error_code ec;
    // The log is deleted so that the next call sees only later runs. The error_code overload keeps
    // a log that never appeared from throwing.
    stdfs::remove(dir_.path() / "calls.log", ec);
    return codecs;
  }
  TempDir dir_;
};

// `preferred` is passed to resolve_encoder. `live_tests` lists the codecs test-encoded by that
// call alone, after the detection's encodes are discarded.
struct ResolveCase {
  const char* name;
  Vt vt;
  std::optional<std::string> preferred;
  ffmpeg::EncoderChoice want;
  std::vector<std::string> live_tests;
};
// Prints only the case name, so gtest names a failing case instead of dumping the struct's bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public FakeSidecar, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, ChoosesAndLiveTests) {
  const auto& c = GetParam();
  install(c.vt);
  auto app = make_app(dir_.path());
  auto wrapper = ffmpeg::FFMPEG::create_blocking(app->handle());
  ASSERT_TRUE(wrapper) << wrapper.error();
  (void)take_tests();  // the detection
  EXPECT_EQ(wrapper->resolve_encoder(c.preferred), c.want);
  EXPECT_EQ(take_tests(), c.live_tests);
}

const std::vector<std::string> kVt = {"h264_videotoolbox"};
// The second field is set only when a specific hardware encoder was asked for and CPU was used
// instead. In the table, "h264_nvenc" with Fail gives kCpuFellBack, while "auto" with Fail gives
// plain kCpu.
constexpr ffmpeg::EncoderChoice kVtChoice{HwEncoder::VideoToolbox, false};
constexpr ffmpeg::EncoderChoice kCpu{HwEncoder::Libx264, false};
constexpr ffmpeg::EncoderChoice kCpuFellBack{HwEncoder::Libx264, true};

// Blank, "auto", unrecognised and undetected names all go to the best encoder and live-test it,
// matching case-insensitively after trimming blanks. Names meaning CPU never run a test.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        ResolveCase{"AbsentTestsBest", Vt::Pass, std::nullopt, kVtChoice, kVt},
        ResolveCase{"EmptyIsAuto", Vt::Pass, "", kVtChoice, kVt},
        ResolveCase{"AutoAnyCaseWithBlanks", Vt::Pass, " \tAuTo\u00a0", kVtChoice, kVt},
        ResolveCase{"CpuWithBlanksNoTest", Vt::Pass, "  CPU ", kCpu, {}},
        ResolveCase{"Libx264NoTest", Vt::Pass, "libx264", kCpu, {}},
        ResolveCase{"UnrecognisedTestsBest", Vt::Pass, "gpu", kVtChoice, kVt},
        // Not in the detected list: the best encoder stands in.
        ResolveCase{"NvencNotDetectedUsesBest", Vt::Pass, "h264_nvenc", kVtChoice, kVt},
        ResolveCase{"VideoToolboxDetected", Vt::Pass, "VideoToolbox", kVtChoice, kVt},
        ResolveCase{"FailAbsent", Vt::Fail, std::nullopt, kCpu, {}},
        ResolveCase{"FailAuto", Vt::Fail, "auto", kCpu, {}},
        ResolveCase{"FailNvencFellBack", Vt::Fail, "h264_nvenc", kCpuFellBack, {}},
        ResolveCase{"FailVideoToolboxFellBack", Vt::Fail, "h264_videotoolbox", kCpuFellBack, {}},
        // Detected at start, refused by the live test before this transcode.
        ResolveCase{"LiveTestFailsFellBack", Vt::PassOnce, "h264_videotoolbox", kCpuFellBack, kVt},
        ResolveCase{"LiveTestFailsAutoNoFlag", Vt::PassOnce, "auto", kCpu, kVt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeSidecar, LiveTestFailureIsLogged) {
  // Detection uses up PassOnce's single pass, so best_encoder reports VideoToolbox while the live
  // test in probe_or_cpu fails and yields Libx264.
  install(Vt::PassOnce);
  auto app = make_app(dir_.path());
  LogCapture logs;
  auto wrapper = ffmpeg::FFMPEG::create_blocking(app->handle());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->best_encoder(), HwEncoder::VideoToolbox);
  EXPECT_EQ(wrapper->probe_or_cpu(HwEncoder::VideoToolbox), HwEncoder::Libx264);
  EXPECT_EQ(logs.count("Cached best H.264 encoder: VideoToolbox (h264_videotoolbox)"), 1);
  EXPECT_EQ(logs.count("Requested encoder VideoToolbox failed live probe. Falling back to CPU."), 1);
}

TEST_F(FakeSidecar, EncoderListFollowsTheTest) {
  using Options = std::vector<domain::EncoderOption>;
  // Flattens the list to "id|label|hw-or-cpu;" per entry, so one string comparison checks order
  // and fields.
  auto ids = [](const Options& list) {
    std::string s;
    for (auto& o : list) s += o.id + "|" + o.label + "|" + (o.is_hardware ? "hw" : "cpu") + ";";
    return s;
  };
  install(Vt::Pass);
  auto app = make_app(dir_.path());
  auto handle = app->handle();
  auto first = run(commands::get_available_video_encoders(handle));
  EXPECT_EQ(ids(first),
            "cpu|CPU (libx264)|cpu;h264_videotoolbox|Apple VideoToolbox (GPU)|hw;");

  // Without the reset, the cached Pass detection would answer and the Fail script would never run.
  gpu::reset_caches_for_tests();
  install(Vt::Fail);
  LogCapture logs;
  EXPECT_EQ(ids(run(commands::get_available_video_encoders(app->handle()))), "cpu|CPU (libx264)|cpu;");
  bool logged = false;
  for (auto& r : logs.records())
    logged |= r.target == "lib::sys::gpu" &&
              r.message.starts_with("Encoder h264_videotoolbox failed dummy test. Status: exit "
                                    "status: 1, Stderr: Unknown encoder 'h264_videotoolbox'");
  EXPECT_TRUE(logged);
}

TEST_F(FakeSidecar, ConcurrentCallersShareOneDetection) {
  // The 0.3 s sleep keeps the detection running while all three callers start. The single logged
  // test encode then shows that they waited on one detection.
  install(Vt::Pass, "0.3");
  auto app = make_app(dir_.path());
  auto list = [&] { return run(commands::get_available_video_encoders(app->handle())); };
  auto best = [&] { return ffmpeg::FFMPEG::create_blocking(app->handle())->best_encoder(); };
  auto a = std::async(std::launch::async, list);
  auto b = std::async(std::launch::async, list);
  auto c = std::async(std::launch::async, best);
  EXPECT_EQ(a.get().size(), 2u);
  EXPECT_EQ(b.get().size(), 2u);
  EXPECT_EQ(c.get(), HwEncoder::VideoToolbox);
  EXPECT_EQ(take_tests(), kVt);  // one test encode for all three
  // A later call is answered from the cache and runs no test encode.
  EXPECT_EQ(list().size(), 2u);
  EXPECT_TRUE(take_tests().empty());
}

TEST_F(FakeSidecar, MissingTranscoder) {
  // With no script, the list still offers CPU, and creating the wrapper fails. The three commands
  // below must report that same error text.
  auto app = make_app(dir_.path());  // nothing installed yet
  auto list = run(commands::get_available_video_encoders(app->handle()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "cpu");

  auto wrapper = run(ffmpeg::FFMPEG::create(app->handle()));
  ASSERT_FALSE(wrapper);
  EXPECT_TRUE(wrapper.error().starts_with("[ffmpeg-sidecar]: \"failed to prepare sidecar "))
      << wrapper.error();
  EXPECT_TRUE(wrapper.error().ends_with("\"")) << wrapper.error();
  auto error_of = [](const auto& r) { return r ? std::string("no error") : r.error(); };
  EXPECT_EQ(error_of(run(commands::delete_cache(app->handle()))), wrapper.error());
  EXPECT_EQ(error_of(run(commands::get_video_info(app->handle(), "x"))), wrapper.error());
  EXPECT_EQ(error_of(run(commands::generate_video_thumbnail(app->handle(), "x"))), wrapper.error());

  // The failed preparation left the caches empty: a transcoder that appears later is tested.
  install(Vt::Pass);
  // Two entries show that the failed preparation cached nothing and that the new script was
  // detected.
  EXPECT_EQ(run(commands::get_available_video_encoders(app->handle())).size(), 2u);
}

// The transcoder removed after the wrapper was made: the live test fails like any other, the
// job answers the system's error, and a detection that could not run leaves the caches empty.
TEST_F(FakeSidecar, TranscoderVanishingIsAnError) {
  install(Vt::Pass);
  auto app = make_app(dir_.path());
  auto wrapper = ffmpeg::FFMPEG::create_blocking(app->handle());
  ASSERT_TRUE(wrapper) << wrapper.error();
  EXPECT_EQ(wrapper->best_encoder(), HwEncoder::VideoToolbox);
  // After removal, the live test cannot run, so the named hardware encoder falls back with the
  // flag set. The job returns the system's missing-file error.
  stdfs::remove(dir_.path() / gpu::kSidecarName);
  EXPECT_EQ(wrapper->resolve_encoder("h264_videotoolbox"), kCpuFellBack);
  ffmpeg::VideoJob job;
  job.video_path = corpus("video/bear_vp9_odd-161x121_29.97fps_1s.webm").string();
  job.convert_to_extension = "mp4";
  auto r = run(wrapper->compress_video(job));
  EXPECT_EQ(error_of(r), "No such file or directory (os error 2)");

  gpu::reset_caches_for_tests();
  // A detection with no transcoder answers Libx264 only. Once the script is back, cached_encoder
  // reports VideoToolbox, so the Libx264-only result was not kept.
  EXPECT_EQ(gpu::detect_available_encoders(app->handle()), std::vector{HwEncoder::Libx264});
  EXPECT_EQ(gpu::cached_encoder(app->handle()), HwEncoder::Libx264);
  install(Vt::Pass);
  EXPECT_EQ(gpu::cached_encoder(app->handle()), HwEncoder::VideoToolbox);
}

TEST_F(FakeSidecar, NoDataDirectory) {
  install(Vt::Fail);
  auto app = make_app(dir_.path());
  // HOME is saved and restored, and the resolver hook cleared, before any assertion, so a failing
  // assertion does not leave them changed for later tests.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // The hook makes the resolver report no user data home, while the unset variables take away the
  // other sources.
  shell::PathResolver::set_user_database_home_for_tests([] { return std::optional<std::string>(); });
  auto wrapper = ffmpeg::FFMPEG::create_blocking(app->handle());
  shell::PathResolver::set_user_database_home_for_tests(nullptr);
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(wrapper);
  EXPECT_EQ(wrapper.error(), "Application app directory is not setup correctly.");
}

TEST_F(FakeSidecar, ThumbnailAndProbeCommandLines) {
  // Fail mode lets thumbnail and probe runs exit 0 without doing anything, so only their logged
  // command lines are checked.
  install(Vt::Fail);
  auto app = make_app(dir_.path());
  const std::string video = corpus("video/bear_vp9_odd-161x121_29.97fps_1s.webm").string();
  auto thumb = run(commands::generate_video_thumbnail(app->handle(), video));
  ASSERT_TRUE(thumb) << thumb.error();
  (void)run(commands::get_video_info(app->handle(), video));
  std::string calls = read_file(dir_.path() / "calls.log");
  // The thumbnail command seeks one second in, writes one frame with -update 1 and overwrites with
  // -y.
  EXPECT_NE(calls.find("-i " + video + " -ss 00:00:01.00 -vframes 1 -update 1 " + thumb->file_path + " -y\n"),
            std::string::npos)
      << calls;
  // The probe names only the input plus -hide_banner, with no output file.
  EXPECT_NE(calls.find("-i " + video + " -hide_banner\n"), std::string::npos) << calls;
}

}  // namespace
