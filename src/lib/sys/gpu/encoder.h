#pragma once
// The H.264 encoders a transcode can use: their ids and labels, the transcoder arguments that
// depend on the encoder, the one-frame live test, and the process-wide caches of the detected
// encoders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/domain/records.h"
#include "platform/shell/app.h"

namespace gpu {

enum class HwEncoder : std::uint8_t { VideoToolbox, Nvenc, Amf, Qsv, Libx264 };

inline constexpr HwEncoder kAllEncoders[] = {HwEncoder::VideoToolbox, HwEncoder::Nvenc,
                                             HwEncoder::Amf, HwEncoder::Qsv, HwEncoder::Libx264};

// The transcoder's encoder name, given after "-c:v".
std::string_view codec_id(HwEncoder e);
// The text shown to the user.
std::string_view label(HwEncoder e);
// What the page receives and sends back as its preferred encoder ("cpu" for libx264).
std::string_view option_id(HwEncoder e);
// The variant's name, as log lines write it.
std::string_view debug_name(HwEncoder e);
bool is_hardware(HwEncoder e);

// Maps an alias ("cpu", "libx264", "nvenc", "h264_nvenc", ...) to its encoder, ignoring ASCII
// case only. No trimming: callers trim first.
std::optional<HwEncoder> from_id(std::string_view id);

domain::EncoderOption to_encoder_option(HwEncoder e);

// Rate control for a quality of 0..100 (higher is better); above 100 means "not set".
std::vector<std::string> quality_args(HwEncoder e, std::uint16_t quality);
// The encoder's own extras followed by the common pixel-format and index tail; used by both
// presets.
std::vector<std::string> ironclad_extra_args(HwEncoder e);
std::vector<std::string> ironclad_preset_args(HwEncoder e);
std::vector<std::string> thunderbolt_preset_args(HwEncoder e);

// Encodes one black 256x256 frame with `codec` through the prepared command and throws it
// away; true when that works. Blocks until the child ends.
bool encoder_works(shell::SidecarCommand command, std::string_view codec);

// Always [Libx264], plus VideoToolbox when its live test passes. Blocks for the test. A
// transcoder that cannot be prepared any more gives [Libx264], and the caches below stay empty.
std::vector<HwEncoder> detect_available_encoders(shell::AppHandle app);

// The process-wide caches, filled once on first use (callers that arrive meanwhile wait for the
// one detection). Both block the first time, so call them where blocking is allowed.
std::vector<HwEncoder> cached_available_encoders(const shell::AppHandle& app);
// The first detected encoder that is not Libx264, else Libx264.
HwEncoder cached_encoder(const shell::AppHandle& app);

// Empties both caches so that a test can detect again with another sidecar.
void reset_caches_for_tests();

inline constexpr const char* kSidecarName = "kestrelshrink_ffmpeg";

}  // namespace gpu
