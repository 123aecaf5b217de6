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

// For MP4 and MOV: the layouts that AAC in these containers names when it is read back (others,
// 5.1(side) among them, come back as "unknown"). A source layout outside the list goes to the
// nearest one (side channels to back, 6.1 to 7.1); a source whose decoder reports its channels
// without a layout (as a 5.1 AAC stream with its own channel configuration does) gets the usual
// layout for its channel count, the samples untouched.
inline constexpr const char* kAudioLayoutFilter =
    "aformat=channel_layouts=mono|stereo|2.1|3.0|3.0(back)|4.0|quad|quad(side)|5.0|5.1|7.1";
// For WebM: the Opus encoder takes only the Vorbis channel orders; 5.1(side), the usual layout of
// AC-3, E-AC-3 and DTS, goes to 5.1 with its side channels as back ones.
inline constexpr const char* kWebmAudioLayoutFilter =
    "aformat=channel_layouts=mono|stereo|3.0|quad|5.0|5.1|6.1|7.1";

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

// The path as FFmpeg's input argument. FFmpeg reads "proto:..." as a protocol (network, concat,
// pipes) and "-" as standard input; an absolute path can be neither, and anything else is
// pinned to the local file of that name with "file:".
std::string input_argument(const std::string& path);

// The text given after "-vf".
std::string transcode_filter(const TranscodeInputs& in);
// The whole list, one text per argument. Prints ">>>>>Final vf filter <text>" on standard
// output, which is how the filter of each transcode can be read off the program's console.
std::vector<std::string> build_transcode_args(const TranscodeInputs& in);

}  // namespace ffmpeg
