#pragma once
// Reading the transcoder's output: lines from a pipe through an 8 KiB buffer, the progress
// position from "-progress" lines, and the three facts the probe takes from the input report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ffmpeg/regex.h"

namespace ffmpeg {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LineReader(int fd) : fd_(fd), buf_(kBufferSize) {}

  // The next line with its terminator: up to the first line feed of the buffered data, else up
  // to its first carriage return, else all of it and more reads until one arrives. Nothing at
  // the end of the stream or at a read error.
  std::optional<std::string> next_progress_line();
  // The next line split at line feeds, without the line feed and a carriage return before it,
  // with every invalid UTF-8 sequence replaced by U+FFFD. Nothing at the end of the stream or at
  // a read error.
  std::optional<std::string> next_text_line();

 private:
  bool fill();  // false at the end of the stream or a read error
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool done_ = false;
};

inline constexpr std::string_view kZeroPosition = "00:00:00.000000";

// Matches "out_time=<value>\n" anywhere in a progress line and answers a non-empty value; a
// negative position is answered as zero.
class ProgressMatcher {
 public:
  ProgressMatcher();
  std::optional<std::string> out_time(std::string_view line) const;

 private:
  Regex re_;
};

struct ProbeFacts {
  std::optional<std::string> duration;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<float> fps;
  bool complete() const { return duration && dimensions && fps; }
};

// Picks the duration, frame size and frame rate out of the input report, line by line; the
// first match of each wins. The frame size is the one the picture is shown at: FFmpeg turns the
// frames of a stream tagged with a quarter-turn rotation (a phone held upright) before any filter
// and before the thumbnail is written, so width and height are swapped for such a stream.
class ProbeScanner {
 public:
  ProbeScanner();
  // Answers true once all three are known and the first video stream's description (where
  // its rotation stands, after the stream line) has ended.
  bool feed(std::string_view line);
  ProbeFacts facts() const;

 private:
  Regex duration_, dimensions_, fps_, display_matrix_, rotate_tag_;
  ProbeFacts facts_;
  bool in_video_stream_ = false;  // reading the lines under the first video stream's line
  bool video_stream_done_ = false;
  bool quarter_turn_ = false;
};

}  // namespace ffmpeg
