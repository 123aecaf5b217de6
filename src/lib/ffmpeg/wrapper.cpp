// Construction of the wrapper, the encoder choice and the filter text.
#include <cmath>
#include <limits>

#include "lib/ffmpeg/ffmpeg.h"
#include "platform/text/utf8.h"
#include "platform/runtime/log.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg {

namespace {

constexpr const char* kTarget = "lib::ffmpeg";

// Decodes the code point that ends at `end` (exclusive) in valid UTF-8; answers it and its size.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t n = end - start;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[start + k]); };
  char32_t cp = n == 1   ? b(0)
                : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                         : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                               (b(3) & 0x3F);
  return {cp, n};
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  n = std::min(n, s.size() - at);
  return {last_code_point(s.substr(0, at + n), at + n).first, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims white space as Unicode defines it from both ends.
std::string_view trim(std::string_view s) {
  if (!text::is_valid_utf8(s)) return s;
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto [cp, n] = first_code_point(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    auto [cp, n] = last_code_point(s, end);
    if (!is_unicode_space(cp)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_auto(std::string_view s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "auto"[i]) return false;
  }
  return true;
}

const shell::SidecarPlugin& sidecar_plugin(const shell::AppHandle& app) {
  const shell::SidecarPlugin* plugin = app.sidecar_plugin();
  if (!plugin) shell::invariant_failed("the sidecar plugin is not registered");
  return *plugin;
}

// Rounds half away from zero and clamps to the signed 64-bit range.
std::int64_t round_clamped(double v) {
  double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

double number_or_zero(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

Result<FFMPEG> FFMPEG::create_blocking(shell::AppHandle app) {
  // The best encoder: detection runs once per process, and not at all when the sidecar is
  // missing (the next call tries again).
  gpu::HwEncoder best = gpu::HwEncoder::Libx264;
  if (sidecar_plugin(app).sidecar(gpu::kSidecarName)) best = gpu::cached_encoder(app);

  auto command = sidecar_plugin(app).sidecar(gpu::kSidecarName);
  if (!command) return std::unexpected("[ffmpeg-sidecar]: " + logging::quoted(command.error()));

  auto data_dir = shell::PathResolver::data_dir();
  if (!data_dir) return std::unexpected(std::string(kAppDirNotSetUp));
  auto assets = *data_dir / shell::package_info().identifier / "assets";
  return FFMPEG(std::move(app), std::move(*command), std::move(assets), best);
}

// Coroutines take their state by value: a capturing lambda coroutine would outlive its closure.
asio::awaitable<Result<FFMPEG>> FFMPEG::create(shell::AppHandle app) {
  // A named local: GCC 12 miscompiles a capturing lambda made inside a co_await expression.
  auto job = [app = std::move(app)]() mutable { return create_blocking(std::move(app)); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

std::string FFMPEG::get_asset_dir() const { return text::lossy_utf8(asset_dir_.native()); }

gpu::HwEncoder FFMPEG::probe_or_cpu(gpu::HwEncoder encoder) const {
  if (encoder == gpu::HwEncoder::Libx264) return encoder;
  // The transcoder may have been removed or replaced since the wrapper was made: then the test
  // fails like any other, and starting the transcode reports the system's error.
  auto command = sidecar_plugin(app_handle_).sidecar(gpu::kSidecarName);
  if (command && gpu::encoder_works(std::move(*command), gpu::codec_id(encoder))) return encoder;
  logging::warn(kTarget, "Requested encoder {} failed live probe. Falling back to CPU.",
                gpu::debug_name(encoder));
  return gpu::HwEncoder::Libx264;
}

EncoderChoice FFMPEG::resolve_encoder(const std::optional<std::string>& preferred) const {
  if (!preferred) return {probe_or_cpu(best_encoder_), false};
  std::string_view id = trim(*preferred);
  if (id.empty() || is_auto(id)) return {probe_or_cpu(best_encoder_), false};
  auto wanted = gpu::from_id(id);
  if (!wanted) return {probe_or_cpu(best_encoder_), false};
  if (*wanted == gpu::HwEncoder::Libx264) return {gpu::HwEncoder::Libx264, false};
  auto available = gpu::cached_available_encoders(app_handle_);
  bool listed = std::find(available.begin(), available.end(), *wanted) != available.end();
  gpu::HwEncoder result = probe_or_cpu(listed ? *wanted : best_encoder_);
  return {result, result == gpu::HwEncoder::Libx264};
}

std::string FFMPEG::build_ffmpeg_filters(const std::vector<nlohmann::json>& steps) {
  std::vector<std::string> pieces;
  std::optional<nlohmann::json> crop;
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    auto type = step.find("type");
    if (type == step.end() || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    auto value = step.find("value");
    if (kind == "rotate") {
      if (value == step.end()) continue;
      std::int64_t degrees = 0;
      if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
        degrees = static_cast<std::int64_t>(u);
      } else if (value->is_number_integer()) {
        degrees = value->get<std::int64_t>();
      } else {
        continue;
      }
      switch (degrees % 360) {  // keeps the sign: -450 gives -90
        case 90: case -270: pieces.emplace_back("transpose=1"); break;
        case 180: case -180: pieces.emplace_back("hflip,vflip"); break;
        case 270: case -90: pieces.emplace_back("transpose=2"); break;
        default: break;
      }
    } else if (kind == "flip") {
      if (value == step.end() || !value->is_object()) continue;
      auto is_true = [&](const char* key) {
        auto it = value->find(key);
        return it != value->end() && it->is_boolean() && it->get<bool>();
      };
      if (is_true("horizontal")) pieces.emplace_back("hflip");
      if (is_true("vertical")) pieces.emplace_back("vflip");
    } else if (kind == "crop") {
      crop = value == step.end() ? nlohmann::json() : *value;
    }
  }
  // Only the last crop counts, and it always comes after the rotations and flips.
  if (crop)
    pieces.push_back(fmt::format("crop={}:{}:{}:{}", round_clamped(number_or_zero(*crop, "width")),
                                 round_clamped(number_or_zero(*crop, "height")),
                                 round_clamped(number_or_zero(*crop, "left")),
                                 round_clamped(number_or_zero(*crop, "top"))));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ',';
    out += pieces[i];
  }
  return out;
}

}  // namespace ffmpeg
