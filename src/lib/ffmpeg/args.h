#pragma once
// The transcoder's argument list for one transcode.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/sys/gpu/encoder.h"

namespace ffmpeg {

// Raises an odd width or height to the next even number; every filter text ends with it.
inline constexpr const char* kEvenSizePad = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

struct TranscodeInputs {
  std::string input_path;
  std::string container;  // one of the five accepted containers
  std::optional<std::string> preset_name;
  gpu::HwEncoder encoder = gpu::HwEncoder::Libx264;
  std::uint16_t quality = 101;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::string> fps;
  std::optional<std::vector<nlohmann::json>> transforms;
  bool mute = false;
  std::string output_path;
};

// The text given after "-vf".
std::string transcode_filter(const TranscodeInputs& in);
// The whole list, one text per argument. Prints ">>>>>Final vf filter <text>" on standard
// output, which is how the filter of each transcode can be read off the program's console.
std::vector<std::string> build_transcode_args(const TranscodeInputs& in);

}  // namespace ffmpeg
