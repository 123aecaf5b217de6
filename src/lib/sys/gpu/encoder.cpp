/*
 * Maps each H.264 encoder variant to its transcoder names and arguments, tests an encoder by
 * running the transcoder sidecar on one generated frame, and caches that detection for the whole
 * process. The per-variant strings come from one table indexed by the enum value, and the argument
 * builders switch on the variant. Detection always lists Libx264 and adds VideoToolbox only when
 * its live test passes. cached_available_encoders fills one OnceCell, and cached_encoder derives
 * its choice from that list and fills a second. A sidecar that cannot be prepared leaves both
 * cells empty, so the next call detects again.
 */
#include "lib/sys/gpu/encoder.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/text/utf8.h"
#include "platform/runtime/log.h"

namespace gpu {

namespace {

constexpr const char* kTarget = "lib::sys::gpu";

// One row per variant: the transcoder codec name, the label shown to the user, the id the page
// exchanges, and the name used in log lines.
struct Info {
  std::string_view codec, label, option, debug;
};

const Info& info(HwEncoder e) {
  static const Info table[] = {
      {"h264_videotoolbox", "Apple VideoToolbox (GPU)", "h264_videotoolbox", "VideoToolbox"},
      {"h264_nvenc", "NVIDIA NVENC (GPU)", "h264_nvenc", "Nvenc"},
      {"h264_amf", "AMD AMF (GPU)", "h264_amf", "Amf"},
      {"h264_qsv", "Intel Quick Sync (GPU)", "h264_qsv", "Qsv"},
      {"libx264", "CPU (libx264)", "cpu", "Libx264"},
  };
  // Indexes by the enum's underlying value, so the rows must stay in the enum's declaration order
  // and `e` must be one of the five declared values.
  return table[static_cast<std::size_t>(e)];
}

// A value computed once for the process. Callers that arrive while the first one computes it
// wait for that result instead of computing their own.
template <typename T>
class OnceCell {
 public:
  // `init` answers an optional value; nothing is kept when it answers none, so that a later
  // caller tries again.
  template <typename F>
  std::optional<T> get_or_try_init(F init) {
    // The lock is held while `init` runs. That is what makes later callers wait for the first
    // caller's result instead of running their own, so a slow `init` blocks every caller of this
    // cell.
    std::lock_guard lock(mutex_);
    // An init that answers none leaves value_ empty, so the next call runs its own init.
    if (!value_) value_ = init();
    return value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// Filled by try_cached_available. cached_encoder's init reads it while holding CACHED_ENCODER's
// lock, so where both cells are locked, this one is locked second.
OnceCell<std::vector<HwEncoder>> CACHED_AVAILABLE_ENCODERS;
OnceCell<HwEncoder> CACHED_ENCODER;

// A child that exited shows its code, e.g. "exit status: 1". Any other child was ended by a
// signal, and the signal's number is shown instead.
std::string exit_status_text(const rt::ExitStatus& st) {
  if (st.exited) return fmt::format("exit status: {}", st.code);
  return fmt::format("signal: {}", st.signal);
}

}  // namespace

std::string_view codec_id(HwEncoder e) { return info(e).codec; }
std::string_view label(HwEncoder e) { return info(e).label; }
std::string_view option_id(HwEncoder e) { return info(e).option; }
std::string_view debug_name(HwEncoder e) { return info(e).debug; }
bool is_hardware(HwEncoder e) { return e != HwEncoder::Libx264; }

// Only A to Z are lowered, so non-ASCII letters must match as given. Each alias is then compared
// exactly, e.g. " NVENC" with a leading space finds nothing.
std::optional<HwEncoder> from_id(std::string_view id) {
  std::string lower(id);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, HwEncoder> aliases[] = {
      {"videotoolbox", HwEncoder::VideoToolbox}, {"h264_videotoolbox", HwEncoder::VideoToolbox},
      {"nvenc", HwEncoder::Nvenc},               {"h264_nvenc", HwEncoder::Nvenc},
      {"amf", HwEncoder::Amf},                   {"h264_amf", HwEncoder::Amf},
      {"qsv", HwEncoder::Qsv},                   {"h264_qsv", HwEncoder::Qsv},
      {"cpu", HwEncoder::Libx264},               {"libx264", HwEncoder::Libx264},
  };
  for (auto& [alias, e] : aliases)
    if (lower == alias) return e;
  return std::nullopt;
}

domain::EncoderOption to_encoder_option(HwEncoder e) {
  return {std::string(option_id(e)), std::string(label(e)), is_hardware(e)};
}

// Worked numbers: quality 50 gives base 36 - 150/25 = 30. VideoToolbox then gets -q:v 44, NVENC
// -cq 34, AMF and QSV 33, and libx264 -crf 30. Quality 100 gives base 24, and 101 or more gives
// 28. The division is integer, so quality 10 gives 35.
std::vector<std::string> quality_args(HwEncoder e, std::uint16_t quality) {
  // One base number for every encoder: 36 at the worst quality down to 24 at the best, 28 when
  // the user set none.
  int base = quality > 100 ? 28 : 36 - (3 * quality) / 25;
  auto n = [](int v) { return std::to_string(v); };
  switch (e) {
    case HwEncoder::VideoToolbox:
      return {"-q:v", n(74 - base)};  // this scale counts up
    case HwEncoder::Nvenc:
      return {"-rc", "vbr_hq", "-cq", n(base + 4), "-b:v", "0"};
    case HwEncoder::Amf:
      return {"-rc", "cqp", "-qp_i", n(base + 3), "-qp_p", n(base + 3), "-qp_b", n(base + 3)};
    case HwEncoder::Qsv:
      return {"-global_quality", n(base + 3)};
    case HwEncoder::Libx264:
      return {"-crf", n(base)};
  }
  // Reached only for a value outside the enum, which then gets no rate-control arguments.
  return {};
}

std::vector<std::string> ironclad_extra_args(HwEncoder e) {
  std::vector<std::string> args;
  switch (e) {
    case HwEncoder::VideoToolbox:
      args = {"-profile:v", "high", "-coder", "cabac"};
      break;
    case HwEncoder::Nvenc:
      args = {"-tune", "hq", "-multipass", "qres", "-spatial-aq", "1", "-temporal-aq", "1"};
      break;
    case HwEncoder::Amf:
      args = {"-enforce_hrd", "1", "-filler_data", "0", "-high_profile_tier", "1"};
      break;
    case HwEncoder::Qsv:
      args = {"-look_ahead", "1", "-look_ahead_depth", "60"};
      break;
    case HwEncoder::Libx264:
      args = {"-b:v", "0"};
      break;
  }
  // The pixel-format and faststart tail is appended after the switch, so every variant ends with
  // it.
  for (const char* a : {"-pix_fmt", "yuv420p", "-movflags", "+faststart"}) args.emplace_back(a);
  return args;
}

std::vector<std::string> ironclad_preset_args(HwEncoder e) {
  switch (e) {
    case HwEncoder::VideoToolbox: return {"-realtime", "false"};
    case HwEncoder::Nvenc: return {"-preset", "p7"};
    case HwEncoder::Amf: return {"-quality", "quality"};
    case HwEncoder::Qsv: return {"-preset", "veryslow"};
    case HwEncoder::Libx264: return {"-preset", "slow"};
  }
  return {};
}

std::vector<std::string> thunderbolt_preset_args(HwEncoder e) {
  switch (e) {
    case HwEncoder::VideoToolbox: return {"-realtime", "true"};
    case HwEncoder::Nvenc: return {"-preset", "p4"};
    case HwEncoder::Amf: return {"-quality", "speed"};
    case HwEncoder::Qsv: return {"-preset", "veryfast"};
    // libx264 gets no preset argument here, so the transcoder's own default preset applies.
    case HwEncoder::Libx264: return {};
  }
  return {};
}

// `command` is taken by value and consumed. The lavfi colour source makes the input, so no file is
// read, and the null muxer with "-" as the output discards the frame.
bool encoder_works(shell::SidecarCommand command, std::string_view codec) {
  command.args({"-f", "lavfi", "-i", "color=c=black:s=256x256", "-c:v", std::string(codec),
                "-vframes", "1", "-f", "null", "-"});
  auto out = command.output();
  // A child that could not be started counts as a failed test and is logged as a warning. A child
  // that ran and failed is logged only at debug level.
  if (!out) {
    logging::warn(kTarget, "Failed to execute FFmpeg for {} test: {}", codec, out.error());
    return false;
  }
  if (!out->status.success()) {
    logging::debug(kTarget, "Encoder {} failed dummy test. Status: {}, Stderr: {}", codec,
                   exit_status_text(out->status), text::lossy_utf8(out->err));
    return false;
  }
  return true;
}

namespace {

// None when the transcoder cannot be prepared (it was removed or replaced since the caller
// looked): then nothing was tested and nothing may be cached.
std::optional<std::vector<HwEncoder>> try_detect(const shell::AppHandle& app) {
  const shell::SidecarPlugin* plugin = app.sidecar_plugin();
  // A missing plugin is treated as a broken invariant, not as an empty result.
  if (!plugin) shell::invariant_failed("the sidecar plugin is not registered");
  auto command = plugin->sidecar(kSidecarName);
  if (!command) {
    // The warning names VideoToolbox because that is the only test the prepared command was for.
    logging::warn(kTarget, "Failed to execute FFmpeg for {} test: {}",
                  codec_id(HwEncoder::VideoToolbox), command.error());
    return std::nullopt;
  }
  // Libx264 comes first and VideoToolbox is the only variant tested, so every list built here is
  // [Libx264] or [Libx264, VideoToolbox].
  std::vector<HwEncoder> list{HwEncoder::Libx264};
  if (encoder_works(std::move(*command), codec_id(HwEncoder::VideoToolbox)))
    list.push_back(HwEncoder::VideoToolbox);
  return list;
}

std::optional<std::vector<HwEncoder>> try_cached_available(const shell::AppHandle& app) {
  return CACHED_AVAILABLE_ENCODERS.get_or_try_init([&] { return try_detect(app); });
}

}  // namespace

// Runs a fresh test on each call and neither reads nor fills the caches.
std::vector<HwEncoder> detect_available_encoders(shell::AppHandle app) {
  return try_detect(app).value_or(std::vector<HwEncoder>{HwEncoder::Libx264});
}

std::vector<HwEncoder> cached_available_encoders(const shell::AppHandle& app) {
  return try_cached_available(app).value_or(std::vector<HwEncoder>{HwEncoder::Libx264});
}

HwEncoder cached_encoder(const shell::AppHandle& app) {
  auto best = CACHED_ENCODER.get_or_try_init([&]() -> std::optional<HwEncoder> {
    auto list = try_cached_available(app);
    if (!list) return std::nullopt;
    HwEncoder best = HwEncoder::Libx264;
    // Picks the first entry that is not Libx264. With the lists try_detect builds, that is
    // VideoToolbox when it passed its test.
    for (HwEncoder e : *list)
      if (e != HwEncoder::Libx264) {
        best = e;
        break;
      }
    logging::info(kTarget, "Cached best H.264 encoder: {} ({})", debug_name(best), codec_id(best));
    return best;
  });
  // An empty cell (sidecar not prepared) falls back to Libx264 without caching it, so a later call
  // can still find VideoToolbox.
  return best.value_or(HwEncoder::Libx264);
}

void reset_caches_for_tests() {
  // After both resets, the next cached_encoder call runs a full detection again.
  CACHED_ENCODER.reset();
  CACHED_AVAILABLE_ENCODERS.reset();
}

}  // namespace gpu
