/*
 * Turns a TranscodeInputs into the transcoder's argument list. The list runs in this order: input
 * and reporting flags, then the codec with its quality and preset settings (ordered by preset),
 * then the "-vf" text from transcode_filter, then frame rate, the WebM codec override, audio
 * handling, the output path and "-y". The filter text joins the page's edit steps, built by
 * FFMPEG::build_ffmpeg_filters, with an optional scale, and always ends with the even-size pad.
 */
#include "lib/ffmpeg/args.h"

#include <fmt/format.h>

#include <cstdio>

#include "lib/ffmpeg/ffmpeg.h"

namespace ffmpeg {

namespace {
void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}
}  // namespace

std::string input_argument(const std::string& path) {
  // "/tmp/a.mp4" is kept as it is, while "clip.mp4" becomes "file:clip.mp4"; an empty path also
  // gets the prefix.
  return path.starts_with('/') ? path : "file:" + path;
}

std::string transcode_filter(const TranscodeInputs& in) {
  std::string transforms = in.transforms ? FFMPEG::build_ffmpeg_filters(*in.transforms) : "";
  // With edit steps and dimensions 1280x720 the result is "<steps>,scale=1280:720,pad=..."; with
  // neither, it is the pad alone.
  std::string size = in.dimensions ? fmt::format("scale={}:{},{}", in.dimensions->first,
                                                 in.dimensions->second, kEvenSizePad)
                                   : std::string(kEvenSizePad);
  return transforms.empty() ? size : transforms + "," + size;
}

std::vector<std::string> build_transcode_args(const TranscodeInputs& in) {
  using namespace gpu;
  // "-progress -" sends key=value progress lines to standard output, while "-nostats" and
  // "-loglevel error" leave only errors on standard error.
  std::vector<std::string> args = {"-i",       in.input_path, "-hide_banner", "-progress", "-",
                                   "-nostats", "-loglevel",   "error"};
  const std::string codec(codec_id(in.encoder));
  // With no preset, only the codec and the quality settings are added.
  if (!in.preset_name) {
    args.insert(args.end(), {"-c:v", codec});
    append(args, quality_args(in.encoder, in.quality));
  } else if (*in.preset_name == "thunderbolt") {
    // Rate first, then speed; the other preset puts its speed settings first.
    append(args, ironclad_extra_args(in.encoder));
    args.insert(args.end(), {"-c:v", codec});
    append(args, quality_args(in.encoder, in.quality));
    append(args, thunderbolt_preset_args(in.encoder));
  } else {
    append(args, ironclad_extra_args(in.encoder));
    args.insert(args.end(), {"-c:v", codec});
    append(args, ironclad_preset_args(in.encoder));
    append(args, quality_args(in.encoder, in.quality));
  }

  std::string filter = transcode_filter(in);
  std::fputs(fmt::format(">>>>>Final vf filter {}\n", filter).c_str(), stdout);
  std::fflush(stdout);
  args.insert(args.end(), {"-vf", filter});

  // The frame rate text is passed on exactly as the page gave it.
  if (in.fps) args.insert(args.end(), {"-r", *in.fps});
  // The H.264 block stays: the later "-c:v" wins for WebM.
  if (in.container == "webm") args.insert(args.end(), {"-c:v", "libvpx-vp9"});
  // Muting drops audio entirely; MP4, MOV and WebM each get their own layout filter, and other
  // containers get no audio filter.
  if (in.mute) args.emplace_back("-an");
  else if (in.container == "mp4" || in.container == "mov")
    args.insert(args.end(), {"-af", kAudioLayoutFilter});
  else if (in.container == "webm")
    args.insert(args.end(), {"-af", kWebmAudioLayoutFilter});
  args.push_back(in.output_path);
  args.emplace_back("-y");
  return args;
}

}  // namespace ffmpeg
