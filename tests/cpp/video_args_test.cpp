// Pure parts of the video engine: encoder ids, per-encoder arguments, filter text, the whole
// transcode argument list, and the parsing of the transcoder's output.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "lib/domain/records.h"
#include "lib/ffmpeg/args.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/ffmpeg/output.h"
#include "lib/sys/gpu/encoder.h"

namespace {

using gpu::HwEncoder;
using nlohmann::json;
using Args = std::vector<std::string>;
using namespace std::string_literals;

// ---- encoder ids ----

struct IdCase {
  std::string id;
  // nullopt marks an id that from_id must reject.
  std::optional<HwEncoder> want;
};

class FromId : public ::testing::TestWithParam<IdCase> {};

// The id is printed in quotes so that blanks and NUL bytes show up in a failure message.
TEST_P(FromId, MapsAliasesIgnoringAsciiCaseOnly) {
  EXPECT_EQ(gpu::from_id(GetParam().id), GetParam().want) << '"' << GetParam().id << '"';
}

// "cpu\0"s is a std::string literal, so the trailing NUL stays part of a four-byte id; a plain
// char literal would end before it.
INSTANTIATE_TEST_SUITE_P(
    Aliases, FromId,
    ::testing::Values(IdCase{"videotoolbox", HwEncoder::VideoToolbox},
                      IdCase{"H264_VideoToolbox", HwEncoder::VideoToolbox},
                      IdCase{"nvenc", HwEncoder::Nvenc}, IdCase{"h264_NVENC", HwEncoder::Nvenc},
                      IdCase{"amf", HwEncoder::Amf}, IdCase{"h264_amf", HwEncoder::Amf},
                      IdCase{"QSV", HwEncoder::Qsv}, IdCase{"h264_qsv", HwEncoder::Qsv},
                      IdCase{"CPU", HwEncoder::Libx264}, IdCase{"LibX264", HwEncoder::Libx264},
                      // no trimming, no other names
                      IdCase{" cpu", std::nullopt}, IdCase{"cpu ", std::nullopt},
                      IdCase{"auto", std::nullopt}, IdCase{"h264", std::nullopt},
                      IdCase{"", std::nullopt}, IdCase{"gpu", std::nullopt},
                      // only A-Z fold: a dotted capital I is no i; a NUL byte is not ignored
                      IdCase{"\xC4\xB0nvenc", std::nullopt}, IdCase{"cpu\0"s, std::nullopt}));

// Checks each encoder's codec name, label, debug name and page option. Only libx264 has an option
// id that differs from its codec name ("cpu"), and only libx264 is marked as not hardware.
TEST(EncoderTable, IdsLabelsAndOptions) {
  struct Row {
    HwEncoder e;
    const char *codec, *label, *option, *debug;
    bool hw;
  };
  const Row rows[] = {
      {HwEncoder::VideoToolbox, "h264_videotoolbox", "Apple VideoToolbox (GPU)",
       "h264_videotoolbox", "VideoToolbox", true},
      {HwEncoder::Nvenc, "h264_nvenc", "NVIDIA NVENC (GPU)", "h264_nvenc", "Nvenc", true},
      {HwEncoder::Amf, "h264_amf", "AMD AMF (GPU)", "h264_amf", "Amf", true},
      {HwEncoder::Qsv, "h264_qsv", "Intel Quick Sync (GPU)", "h264_qsv", "Qsv", true},
      {HwEncoder::Libx264, "libx264", "CPU (libx264)", "cpu", "Libx264", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(gpu::codec_id(r.e), r.codec);
    EXPECT_EQ(gpu::label(r.e), r.label);
    EXPECT_EQ(gpu::debug_name(r.e), r.debug);
    // What the page gets back maps to the same encoder.
    auto opt = gpu::to_encoder_option(r.e);
    EXPECT_EQ(opt.id, r.option);
    EXPECT_EQ(opt.label, r.label);
    EXPECT_EQ(opt.is_hardware, r.hw);
    // The id the page sends back must reach the same encoder, which for libx264 means through the
    // alias cpu.
    EXPECT_EQ(gpu::from_id(opt.id), r.e);
  }
  // The JSON uses the camelCase key isHardware and keeps the order id, label, isHardware.
  EXPECT_EQ(domain::to_json(std::vector{gpu::to_encoder_option(HwEncoder::Libx264)}),
            R"j([{"id":"cpu","label":"CPU (libx264)","isHardware":false}])j");
}

// ---- per-encoder arguments ----

struct QualityCase {
  // The quality as the page sets it; values above 100 count as not set.
  std::uint16_t quality;
  // base is what libx264 receives as -crf; the other encoders shift it.
  int base;
};

class QualityArgs : public ::testing::TestWithParam<QualityCase> {};

// Every encoder is derived from the same base: VideoToolbox inverts it as 74 minus the base, so
// quality 50 gives base 30 and -q:v 44, while NVENC adds 4 and AMF and QSV add 3. A quality above
// 100 gives base 28, the same as the -crf 28 in the argument lists below when no quality is set.
TEST_P(QualityArgs, EveryEncoderFollowsTheBase) {
  const auto [q, b] = GetParam();
  auto n = [](int v) { return std::to_string(v); };
  EXPECT_EQ(gpu::quality_args(HwEncoder::Libx264, q), (Args{"-crf", n(b)}));
  EXPECT_EQ(gpu::quality_args(HwEncoder::VideoToolbox, q), (Args{"-q:v", n(74 - b)}));
  EXPECT_EQ(gpu::quality_args(HwEncoder::Nvenc, q),
            (Args{"-rc", "vbr_hq", "-cq", n(b + 4), "-b:v", "0"}));
  EXPECT_EQ(gpu::quality_args(HwEncoder::Amf, q),
            (Args{"-rc", "cqp", "-qp_i", n(b + 3), "-qp_p", n(b + 3), "-qp_b", n(b + 3)}));
  EXPECT_EQ(gpu::quality_args(HwEncoder::Qsv, q), (Args{"-global_quality", n(b + 3)}));
}

// 0..8 stay at 36, 9 is the first step down, 100 is the best; anything above 100 is "not set".
INSTANTIATE_TEST_SUITE_P(Scale, QualityArgs,
                         ::testing::Values(QualityCase{0, 36}, QualityCase{8, 36},
                                           QualityCase{9, 35}, QualityCase{25, 33},
                                           QualityCase{50, 30}, QualityCase{67, 28},
                                           QualityCase{75, 27}, QualityCase{100, 24},
                                           QualityCase{101, 28}, QualityCase{65535, 28}));

// Each encoder's extra block ends with the shared pixel-format and faststart tail. The ironclad
// and thunderbolt presets differ for each encoder, and libx264 has no thunderbolt preset arguments
// at all.
TEST(PresetArgs, PerEncoder) {
  const Args tail = {"-pix_fmt", "yuv420p", "-movflags", "+faststart"};
  struct Row {
    HwEncoder e;
    Args extra, ironclad, thunderbolt;
  };
  const Row rows[] = {
      {HwEncoder::VideoToolbox, {"-profile:v", "high", "-coder", "cabac"},
       {"-realtime", "false"}, {"-realtime", "true"}},
      {HwEncoder::Nvenc,
       {"-tune", "hq", "-multipass", "qres", "-spatial-aq", "1", "-temporal-aq", "1"},
       {"-preset", "p7"}, {"-preset", "p4"}},
      {HwEncoder::Amf, {"-enforce_hrd", "1", "-filler_data", "0", "-high_profile_tier", "1"},
       {"-quality", "quality"}, {"-quality", "speed"}},
      {HwEncoder::Qsv, {"-look_ahead", "1", "-look_ahead_depth", "60"}, {"-preset", "veryslow"},
       {"-preset", "veryfast"}},
      {HwEncoder::Libx264, {"-b:v", "0"}, {"-preset", "slow"}, {}},
  };
  for (const auto& r : rows) {
    // The tail is appended here so that each row lists only the arguments that are its own.
    Args extra = r.extra;
    extra.insert(extra.end(), tail.begin(), tail.end());
    EXPECT_EQ(gpu::ironclad_extra_args(r.e), extra) << gpu::debug_name(r.e);
    EXPECT_EQ(gpu::ironclad_preset_args(r.e), r.ironclad) << gpu::debug_name(r.e);
    EXPECT_EQ(gpu::thunderbolt_preset_args(r.e), r.thunderbolt) << gpu::debug_name(r.e);
  }
}

// ---- filter text from the edit steps ----

struct FilterCase {
  const char* name;
  json steps;
  // The exact filter text expected, with an empty string meaning no filter at all.
  std::string want;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class Filters : public ::testing::TestWithParam<FilterCase> {};

// The pieces come out in step order, joined by commas, but only the last crop is kept and it
// always goes at the end. For example, crop, rotate 180, crop, rotate -90 gives
// hflip,vflip,transpose=2,crop=10:20:0:5.
TEST_P(Filters, Build) {
  std::vector<json> steps(GetParam().steps.begin(), GetParam().steps.end());
  EXPECT_EQ(ffmpeg::FFMPEG::build_ffmpeg_filters(steps), GetParam().want);
}

// The value is any JSON, so the cases can also pass floats, strings, null and a huge unsigned
// number; 90.5, 90.0, "90" and null all give no piece.
json rotate(json v) { return {{"type", "rotate"}, {"value", v}}; }

// The angle is reduced modulo 360 and keeps its sign: 450 becomes 90 and gives transpose=1, -450
// becomes -90 and gives transpose=2, -630 becomes -270 and gives transpose=1 like 90, and 720
// becomes 0 and gives nothing. A flip counts only fields that are boolean true. Crop values round
// half away from zero, so 50.5 gives 51, -10.5 gives -11 and -0.5 gives -1; missing or non-numeric
// fields give 0, and huge values clamp to the int64 limits.
INSTANTIATE_TEST_SUITE_P(
    Steps, Filters,
    ::testing::Values(
        FilterCase{"Empty", json::array(), ""},
        FilterCase{"OtherTypesAndNonObjects",
                   json::array({{{"type", "zoom"}, {"value", 2}}, 5, "rotate", {{"value", 90}},
                                {{"type", 90}}}),
                   ""},
        FilterCase{"RotateQuarterTurns",
                   json::array({rotate(90), rotate(180), rotate(270), rotate(-90)}),
                   "transpose=1,hflip,vflip,transpose=2,transpose=2"},
        // The remainder keeps the sign of the angle.
        FilterCase{"RotateModuloWithSign",
                   json::array({rotate(450), rotate(-450), rotate(-270), rotate(-180), rotate(720),
                                rotate(-630)}),
                   "transpose=1,transpose=2,transpose=1,hflip,vflip,transpose=1"},
        FilterCase{"RotateNoPiece",
                   json::array({rotate(0), rotate(360), rotate(45), rotate(90.5), rotate(90.0),
                                rotate("90"), rotate(nullptr),
                                rotate(json(std::uint64_t{18446744073709551615u}))}),
                   ""},
        FilterCase{"FlipBooleansOnly",
                   json::array({{{"type", "flip"}, {"value", {{"horizontal", true}}}},
                                {{"type", "flip"}, {"value", {{"vertical", true}, {"horizontal", 1}}}},
                                {{"type", "flip"}, {"value", {{"horizontal", "true"}}}},
                                {{"type", "flip"}, {"value", true}}}),
                   "hflip,vflip"},
        FilterCase{"WorkedExample",
                   json::array({rotate(90),
                                {{"type", "flip"}, {"value", {{"horizontal", true}, {"vertical", true}}}},
                                {{"type", "crop"},
                                 {"value", {{"width", 100.4}, {"height", 50.5}, {"left", 10}, {"top", 20}}}}}),
                   "transpose=1,hflip,vflip,crop=100:51:10:20"},
        FilterCase{"LastCropOnlyAndAlwaysLast",
                   json::array({{{"type", "crop"}, {"value", {{"width", 1}, {"height", 2}, {"left", 3}, {"top", 4}}}},
                                rotate(180),
                                {{"type", "crop"}, {"value", {{"width", 10}, {"height", 20}, {"left", 0}, {"top", 5}}}},
                                rotate(-90)}),
                   "hflip,vflip,transpose=2,crop=10:20:0:5"},
        FilterCase{"CropRoundsHalfAwayFromZero",
                   json::array({{{"type", "crop"},
                                 {"value", {{"width", 10.5}, {"height", -10.5}, {"left", 2.4999}, {"top", -0.5}}}}}),
                   "crop=11:-11:2:-1"},
        FilterCase{"CropMissingOrWrongFieldsAreZero",
                   json::array({{{"type", "crop"}, {"value", {{"width", "100"}, {"height", nullptr}, {"top", 7}}}}}),
                   "crop=0:0:0:7"},
        FilterCase{"CropWithoutValue", json::array({{{"type", "crop"}}}), "crop=0:0:0:0"},
        FilterCase{"CropClampsToInt64",
                   json::array({{{"type", "crop"}, {"value", {{"width", 1e300}, {"height", -1e300}}}}}),
                   "crop=9223372036854775807:-9223372036854775808:0:0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the whole argument list ----

const Args kBase = {"-i", "IN", "-hide_banner", "-progress", "-", "-nostats", "-loglevel", "error"};
// In the pad filter, ceil(iw/2)*2 rounds each side up to an even number, for example 1279 to 1280.
// Every expected video filter below ends with it.
constexpr const char* kPad = "pad=ceil(iw/2)*2:ceil(ih/2)*2";
const char* const kLayouts = ffmpeg::kAudioLayoutFilter;

// Every list starts with the same input, progress and logging arguments, so each case gives only
// what follows them.
Args with_base(Args rest) {
  Args all = kBase;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Only the paths and the mp4 container are set, and everything else keeps its default;
// WorkedNoPreset shows that this gives libx264 at -crf 28 with no preset arguments.
ffmpeg::TranscodeInputs inputs() {
  ffmpeg::TranscodeInputs in;
  in.input_path = "IN";
  in.container = "mp4";
  in.output_path = "OUT";
  return in;
}

struct ListCase {
  const char* name;
  ffmpeg::TranscodeInputs in;
  Args want;
  // The -vf text, which is also expected on the printed filter line.
  std::string filter;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TranscodeArgs : public ::testing::TestWithParam<ListCase> {};

TEST_P(TranscodeArgs, ExactListAndFilterLine) {
  ::testing::internal::CaptureStdout();
  // build_transcode_args prints the final video filter to stdout, so capturing that output lets
  // the test check the printed line as well as the returned list.
  Args got = ffmpeg::build_transcode_args(GetParam().in);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, GetParam().want);
  EXPECT_EQ(printed, ">>>>>Final vf filter " + GetParam().filter + "\n");
}

// Order of the list: the encoder's extra block, -c:v with the preset arguments, quality, -vf, -r,
// and then what the container adds. For webm a second -c:v libvpx-vp9 follows the h264 one, and
// mute gives -an instead of an audio filter. The filter runs the rotation, then the scale to the
// given size, then the even pad, and quality 50 gives -q:v 44.
ListCase worked_vt() {
  auto in = inputs();
  in.encoder = HwEncoder::VideoToolbox;
  in.preset_name = "ironclad";
  in.quality = 50;
  in.dimensions = std::pair(1280u, 720u);
  in.fps = "30";
  in.transforms = std::vector<json>{rotate(90)};
  in.container = "webm";
  in.mute = true;
  const std::string f = "transpose=1,scale=1280:720,pad=ceil(iw/2)*2:ceil(ih/2)*2";
  return {"WorkedVideoToolboxWebm", in,
          with_base({"-profile:v", "high", "-coder", "cabac", "-pix_fmt", "yuv420p", "-movflags",
                     "+faststart", "-c:v", "h264_videotoolbox", "-realtime", "false", "-q:v", "44",
                     "-vf", f, "-r", "30", "-c:v", "libvpx-vp9", "-an", "OUT", "-y"}),
          f};
}

// Appends the tail shared by every mp4 case without size, fps or steps: the pad filter alone, the
// mp4 layout filter, the output and -y.
ListCase with_preset(const char* name, std::string preset, Args block) {
  auto in = inputs();
  in.preset_name = std::move(preset);
  block.insert(block.end(), {"-vf", kPad, "-af", kLayouts, "OUT", "-y"});
  return {name, in, with_base(block), kPad};
}

// The dimensions go into scale=W:H unchanged, even 0:0. Steps that yield no filter piece leave no
// stray comma before scale.
ListCase with_size(const char* name, std::pair<std::uint32_t, std::uint32_t> dims,
                   std::vector<json> steps, std::string filter) {
  auto in = inputs();
  in.dimensions = dims;
  in.transforms = std::move(steps);
  return {name, in,
          with_base({"-c:v", "libx264", "-crf", "28", "-vf", filter, "-af", kLayouts, "OUT", "-y"}),
          filter};
}

// fps is copied as text, so "29.97" appears exactly as given after -r, between -vf and -af.
ListCase with_fps(std::string fps) {
  auto in = inputs();
  in.fps = fps;
  return {"FpsPassedUnchanged", in,
          with_base({"-c:v", "libx264", "-crf", "28", "-vf", kPad, "-r", fps, "-af", kLayouts, "OUT",
                     "-y"}),
          kPad};
}

// The channel-layout filter goes with the containers whose audio encoder needs a named layout,
// and never with muted output.
ListCase with_container(const char* name, std::string container, bool mute, Args tail) {
  auto in = inputs();
  in.container = std::move(container);
  in.mute = mute;
  // mkv and avi get nothing after the pad; mp4 and mov get the layout filter; webm gets libvpx-vp9
  // and its own layout filter; and a muted mp4 gets only -an.
  Args want = {"-c:v", "libx264", "-crf", "28", "-vf", kPad};
  want.insert(want.end(), tail.begin(), tail.end());
  want.insert(want.end(), {"OUT", "-y"});
  return {name, in, with_base(want), kPad};
}

// libx264 with the thunderbolt preset: the extra block, then the codec, then -crf 28 with no
// preset arguments in between.
const Args kX264Thunder = {"-b:v", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                           "-c:v", "libx264", "-crf", "28"};
// The ironclad form places -preset slow between the codec and the quality.
const Args kX264Ironclad = {"-b:v", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                            "-c:v", "libx264", "-preset", "slow", "-crf", "28"};

// The preset name is compared exactly, so any name other than "thunderbolt", including an empty
// one, selects ironclad. Only the case with no preset set leaves out both the extra block and the
// preset arguments.
INSTANTIATE_TEST_SUITE_P(
    Lists, TranscodeArgs,
    ::testing::Values(
        ListCase{"WorkedNoPreset", inputs(),
                 with_base({"-c:v", "libx264", "-crf", "28", "-vf", kPad, "-af", kLayouts, "OUT", "-y"}),
                 kPad},
        with_preset("WorkedThunderbolt", "thunderbolt", kX264Thunder), worked_vt(),
        // Only the exact lower-case name selects the fast preset.
        with_preset("CapitalThunderboltIsIronclad", "Thunderbolt", kX264Ironclad),
        with_preset("TrailingBlankIsIronclad", "thunderbolt ", kX264Ironclad),
        with_preset("EmptyPresetIsIronclad", "", kX264Ironclad),
        with_size("ZeroSizeNotValidated", {0, 0}, {}, "scale=0:0,pad=ceil(iw/2)*2:ceil(ih/2)*2"),
        with_size("StepsWithoutFilterGiveNoComma", {640, 360}, {rotate(0), json::object()},
                  "scale=640:360,pad=ceil(iw/2)*2:ceil(ih/2)*2"),
        with_fps("29.97"), with_container("MovNamesTheLayout", "mov", false, {"-af", kLayouts}),
        with_container("WebmTakesOpusLayouts", "webm", false,
                       {"-c:v", "libvpx-vp9", "-af", ffmpeg::kWebmAudioLayoutFilter}),
        with_container("MkvLeftAlone", "mkv", false, {}), with_container("AviLeftAlone", "avi", false, {}),
        with_container("MutedMp4HasNoAudioFilter", "mp4", true, {"-an"})),
    [](const auto& info) { return std::string(info.param.name); });

// Only a path that starts with a slash passes as it is. Anything else, including a lone dash, a
// URL or a concat list, gets the file: prefix, so FFmpeg reads it as a plain file name and not as
// a protocol or as stdin.
TEST(InputArgument, OnlyAbsolutePathsPassUnchanged) {
  EXPECT_EQ(ffmpeg::input_argument("/home/u/clip one.mp4"), "/home/u/clip one.mp4");
  EXPECT_EQ(ffmpeg::input_argument("-"), "file:-");
  EXPECT_EQ(ffmpeg::input_argument("http://example.invalid/a.mp4"), "file:http://example.invalid/a.mp4");
  EXPECT_EQ(ffmpeg::input_argument("concat:/a.mp4|/b.mp4"), "file:concat:/a.mp4|/b.mp4");
  EXPECT_EQ(ffmpeg::input_argument("clip.mp4"), "file:clip.mp4");
}

// ---- the transcoder's output ----

struct OutTimeCase {
  std::string line;
  std::optional<std::string> want;
};

class OutTime : public ::testing::TestWithParam<OutTimeCase> {};

// A fresh matcher is made for each line, so no state carries from one case to the next.
TEST_P(OutTime, Matches) {
  EXPECT_EQ(ffmpeg::ProgressMatcher().out_time(GetParam().line), GetParam().want);
}

// A negative time is clamped to zero and an empty value gives nothing. out_time_us and out_time_ms
// do not match because "=" must follow out_time directly. A line that ends in a carriage return
// instead of a line feed is also refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, OutTime,
    ::testing::Values(OutTimeCase{"out_time=00:00:05.120000\n", "00:00:05.120000"},
                      OutTimeCase{"out_time=N/A\n", "N/A"}, OutTimeCase{"out_time=\n", std::nullopt},
                      OutTimeCase{"out_time=-00:00:00.033333\n", "00:00:00.000000"},
                      OutTimeCase{"out_time=-01:00:00.000000\n", "00:00:00.000000"},
                      OutTimeCase{"out_time_us=5120000\n", std::nullopt},
                      OutTimeCase{"out_time_ms=5120000\n", std::nullopt},
                      OutTimeCase{"out_time=00:00:01.000000", std::nullopt},  // no line feed
                      OutTimeCase{"xout_time=1\n", "1"},  // found anywhere in the line
                      OutTimeCase{"out_time=1\r", std::nullopt},
                      OutTimeCase{"frame=10\n", std::nullopt}));

// Feeds `chunks` through a pipe, one write each, from another thread.
std::vector<std::string> read_lines(std::vector<std::string> chunks, bool text_mode) {
  // A real pipe makes the reader see short reads: the writer pauses 5 ms between chunks so they
  // tend to arrive separately, and closing the write end gives the end of file that ends the
  // reader's loop.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1], chunks] {
    for (auto& c : chunks) {
      EXPECT_EQ(::write(w, c.data(), c.size()), static_cast<ssize_t>(c.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(w);
  });
  std::vector<std::string> lines;
  // text_mode selects which of the reader's two line methods is called until it returns nothing.
  ffmpeg::LineReader reader(fds[0]);
  while (auto l = text_mode ? reader.next_text_line() : reader.next_progress_line())
    lines.push_back(*l);
  // Joined only after the reader has seen end of file, which needs the writer thread to have
  // closed its end.
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, ProgressLinesKeepTheirEndAndSplitAtCarriageReturns) {
  // However the writes are cut up by the pipe, the cuts below come out the same.
  EXPECT_EQ(read_lines({"frame=1\nout_ti", "me=00:00:01.0\n", "a\rb"}, false),
            (std::vector<std::string>{"frame=1\n", "out_time=00:00:01.0\n", "a\r", "b"}));
  // A line feed in the buffer wins over an earlier carriage return.
  EXPECT_EQ(read_lines({"x\ry\n"}, false), (std::vector<std::string>{"x\ry\n"}));
  // A line longer than the buffer arrives whole.
  std::string long_line(3 * ffmpeg::LineReader::kBufferSize, 'a');
  // With no line end inside three buffers' worth of bytes, the reader must join several reads
  // before it returns the line.
  EXPECT_EQ(read_lines({long_line + "\n"}, false), (std::vector<std::string>{long_line + "\n"}));
}

TEST(LineReader, TextLinesDropTheirEndAndReadInvalidUtf8Lossily) {
  // A CRLF or LF end is dropped, a blank line comes out empty, and text after the last line feed
  // still comes out at end of file.
  EXPECT_EQ(read_lines({"one\r\ntw", "o\n\nlast"}, true),
            (std::vector<std::string>{"one", "two", "", "last"}));
  // A Latin-1 byte becomes U+FFFD and the lines after it are still read; valid text is kept.
  EXPECT_EQ(read_lines({"good\ncaf\xe9 \xff\nnext caf\xc3\xa9\n"}, true),
            (std::vector<std::string>{"good", "caf\xEF\xBF\xBD \xEF\xBF\xBD", "next caf\xc3\xa9"}));
}

// Lines are fed until feed returns true, and the facts gathered so far are returned.
ffmpeg::ProbeFacts scan(std::vector<std::string> lines) {
  ffmpeg::ProbeScanner s;
  for (auto& l : lines)
    if (s.feed(l)) break;
  return s.facts();
}

// Only the first duration, size and frame rate count, so the second stream's 640x480 and 25 fps
// are ignored.
TEST(ProbeScanner, PicksTheFirstMatchOfEach) {
  auto f = scan({"Input #0, mov,mp4, from 'a.mp4':", "  Duration: 00:00:12.34, start: 0.0, bitrate: 1 kb/s",
                 "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709), "
                 "1920x1080 [SAR 1:1 DAR 16:9], 5000 kb/s, 29.97 fps, 29.97 tbr, 30k tbn",
                 "  Stream #0:1: Video: h264, yuv420p, 640x480, 25 fps"});
  // The duration is the text between "Duration: " and the next comma.
  EXPECT_EQ(f.duration, "00:00:12.34");
  EXPECT_EQ(f.dimensions, std::pair(1920u, 1080u));
  EXPECT_EQ(f.fps, 29.97f);
}

TEST(ProbeScanner, EdgeCases) {
  // N/A is kept as text, while a duration with no comma after it is not taken. The sizes 8x8 and
  // 100000x100000 are both refused.
  EXPECT_EQ(scan({"  Duration: N/A, bitrate: N/A"}).duration, "N/A");
  EXPECT_EQ(scan({"  Duration: 00:00:01.00"}).duration, std::nullopt);  // no comma
  EXPECT_EQ(scan({"Stream: Video: raw, rgb24, 8x8, 1 fps"}).dimensions, std::nullopt);
  EXPECT_EQ(scan({"Stream: Video: raw, rgb24, 100000x100000, 1 fps"}).dimensions, std::nullopt);
  // A frame rate in the metadata before the stream line decides.
  auto f = scan({"    comment: shot at 60 fps", "Stream: Video: h264, yuv420p, 1280x720, 30 fps"});
  EXPECT_EQ(f.fps, 60.0f);
  EXPECT_EQ(f.dimensions, std::pair(1280u, 720u));
  // Error output that contains none of the facts leaves all three empty.
  auto none = scan({"moov atom not found", "a.mp4: Invalid data found when processing input"});
  EXPECT_FALSE(none.duration || none.dimensions || none.fps);
}

// A stream tagged with a quarter turn is shown, thumbnailed and filtered upright: its size is
// given as shown. The rotation stands below the stream line, so reading goes on to its end.
TEST(ProbeScanner, QuarterTurnSwapsTheSize) {
  // The audio stream comes first, so the video stream is the second stream line; the lines under
  // test follow its metadata, and an error line closes the report.
  auto report = [](std::vector<std::string> under_stream) {
    std::vector<std::string> lines = {
        "  Duration: 00:00:02.20, start: 0.000000, bitrate: 581 kb/s",
        "  Stream #0:0[0x1](und): Audio: aac (LC), 44100 Hz, mono, fltp, 61 kb/s (default)",
        "  Stream #0:1[0x2](und): Video: h264 (Baseline) (avc1 / 0x31637661), yuv420p(tv, bt709, "
        "progressive), 568x320, 507 kb/s, 29.98 fps, 29.97 tbr, 600 tbn (default)",
        "    Metadata:", "      handler_name    : Core Media Video"};
    lines.insert(lines.end(), under_stream.begin(), under_stream.end());
    lines.push_back("At least one output file must be specified");
    return scan(lines).dimensions;
  };
  using Dims = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // A turn of plus or minus 90 degrees, or of -270, swaps 568x320 to 320x568, whether it comes
  // from the displaymatrix line or from the older rotate tag.
  EXPECT_EQ(report({"    Side data:", "      displaymatrix: rotation of -90.00 degrees"}), Dims({320, 568}));
  EXPECT_EQ(report({"    Side data:", "      displaymatrix: rotation of 90.00 degrees"}), Dims({320, 568}));
  EXPECT_EQ(report({"      displaymatrix: rotation of -270.00 degrees"}), Dims({320, 568}));
  EXPECT_EQ(report({"      rotate          : 90"}), Dims({320, 568}));  // older FFmpeg
  EXPECT_EQ(report({"      displaymatrix: rotation of -90.00 degrees", "      rotate          : 90"}),
            Dims({320, 568}));  // said twice, turned once
  // Half turns, angles that are not quarter turns, and a missing rotation all keep the size as the
  // stream line gives it.
  EXPECT_EQ(report({"      displaymatrix: rotation of -180.00 degrees"}), Dims({568, 320}));
  EXPECT_EQ(report({"      displaymatrix: rotation of -45.00 degrees"}), Dims({568, 320}));
  EXPECT_EQ(report({}), Dims({568, 320}));
  // Only the first video stream's own lines count.
  EXPECT_EQ(report({"  Stream #0:2: Video: mjpeg, 100x100", "      displaymatrix: rotation of -90.00 degrees"}),
            Dims({568, 320}));
  // Streams of a program are indented further; the next one still ends the first.
  EXPECT_EQ(report({"    Stream #0:2: Audio: aac", "      displaymatrix: rotation of -90.00 degrees"}),
            Dims({568, 320}));
}

}  // namespace
