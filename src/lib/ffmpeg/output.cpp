/*
 * Implements the line reader, the progress matcher and the probe scanner. LineReader refills its
 * fixed buffer with one read() whenever the buffer is used up, and builds lines across refills.
 * fill marks the reader done at end of file or on an error, so every later call answers nothing.
 * ProgressMatcher and ProbeScanner compile their fixed patterns once, in their constructors, and
 * throw std::logic_error if one fails. ProbeScanner keeps state between feed calls: the first
 * match for each fact, and whether it is inside the indented lines under the first video stream,
 * where it looks for a quarter-turn rotation.
 */
#include "lib/ffmpeg/output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/text/utf8.h"

namespace ffmpeg {

bool LineReader::fill() {
  if (done_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    // A read interrupted by a signal is retried rather than taken as the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<std::string> LineReader::next_progress_line() {
  std::string line;
  for (;;) {
    // At the end of the stream, a partial line with no terminator is still answered; nothing is
    // answered only when no bytes are left at all.
    if (pos_ == end_ && !fill()) return line.empty() ? std::nullopt : std::optional(line);
    const char* begin = buf_.data() + pos_;
    std::size_t avail = end_ - pos_;
    const void* stop = std::memchr(begin, '\n', avail);
    // A carriage return ends the line only when the buffered data holds no line feed. So "a\rb\n"
    // comes back as one line, because the line feed is found first.
    if (!stop) stop = std::memchr(begin, '\r', avail);
    if (stop) {
      // The +1 keeps the terminator in the answered line.
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(stop) - begin) + 1;
      line.append(begin, n);
      pos_ += n;
      return line;
    }
    // No terminator is buffered, so all of it is kept and the loop reads more.
    line.append(begin, avail);
    pos_ = end_;
  }
}

std::optional<std::string> LineReader::next_text_line() {
  std::string line;
  bool ended_by_lf = false;
  for (;;) {
    if (pos_ == end_ && !fill()) break;
    const char* begin = buf_.data() + pos_;
    std::size_t avail = end_ - pos_;
    const void* stop = std::memchr(begin, '\n', avail);
    if (stop) {
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(stop) - begin);
      line.append(begin, n);
      // Steps past the line feed itself, which is not part of the line.
      pos_ += n + 1;
      ended_by_lf = true;
      break;
    }
    line.append(begin, avail);
    pos_ = end_;
  }
  // A final non-empty line without a line feed is still answered; an empty remainder at the end of
  // the stream answers nothing.
  if (!ended_by_lf && line.empty()) return std::nullopt;
  // The carriage return is stripped only before a line feed; "x\r" at the end of the stream keeps
  // its carriage return.
  if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
  // A tag in a foreign encoding must not hide the lines after it.
  if (!text::is_valid_utf8(line)) return text::lossy_utf8(line);
  return line;
}

namespace {
Regex must_compile(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  // The patterns are fixed texts of this program; one that does not compile is a bug.
  if (!re) throw std::logic_error(re.error());
  return std::move(*re);
}
}  // namespace

// The pattern needs the trailing "\n", so it matches lines from next_progress_line, which keep
// their terminator, and never lines from next_text_line.
ProgressMatcher::ProgressMatcher() : re_(must_compile(R"(out_time=(?<out_time>.*?)\n)")) {}

std::optional<std::string> ProgressMatcher::out_time(std::string_view line) const {
  auto m = re_.search(line);
  if (!m) return std::nullopt;
  auto v = m->group("out_time");
  // "out_time=\n" has an empty value and answers nothing.
  if (!v || v->empty()) return std::nullopt;
  // Before the first frame of a stream that starts late FFmpeg reports a negative position; the
  // page would read "-00:00:00.033" as 33 ms.
  if (v->starts_with('-')) return std::string(kZeroPosition);
  return std::string(*v);
}

ProbeScanner::ProbeScanner()
    : duration_(must_compile(R"(Duration: (?P<duration>.*?),)")),
      dimensions_(must_compile(R"(Video:.*?,.*? (?P<width>\d{2,5})x(?P<height>\d{2,5}))")),
      fps_(must_compile(R"((?P<fps>\d+(\.\d+)?) fps)")),
      display_matrix_(must_compile(R"(displaymatrix: rotation of (?<deg>-?\d+(\.\d+)?) degrees)")),
      rotate_tag_(must_compile(R"(^\s+rotate\s*: (?<deg>-?\d+(\.\d+)?)\s*$)")) {}

namespace {
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must parse, so "12abc" and the empty text both answer nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

namespace {
// 90 or 270 degrees, either way round, within FFmpeg's own tolerance of one degree.
bool is_quarter_turn(double degrees) {
  // For example, -90 gives 90 and 270 gives 90, both quarter turns; 180 gives 0, which is not;
  // 89.5 is within the one-degree tolerance.
  double a = std::fmod(std::fabs(degrees), 180.0);
  return std::fabs(a - 90.0) < 1.0;
}
}  // namespace

bool ProbeScanner::feed(std::string_view line) {
  if (in_video_stream_) {
    // The stream's metadata and side data are indented below its line; anything else (the next
    // stream, the end of the input's report) closes it.
    if (!line.starts_with("    ") || line.find("Stream #") != std::string_view::npos) {
      in_video_stream_ = false;
      video_stream_done_ = true;
    } else if (!quarter_turn_) {
      auto m = display_matrix_.search(line);
      if (!m) m = rotate_tag_.search(line);
      if (m)
        if (auto d = parse_number<double>(m->group("deg").value_or("")))
          quarter_turn_ = is_quarter_turn(*d);
    }
  }
  // This snapshot makes the stream open only on the line where the dimensions first match.
  const bool had_dimensions = facts_.dimensions.has_value();
  if (!facts_.duration)
    if (auto m = duration_.search(line))
      if (auto d = m->group("duration")) facts_.duration = std::string(*d);
  if (!facts_.dimensions)
    if (auto m = dimensions_.search(line)) {
      auto w = parse_number<std::uint32_t>(m->group("width").value_or(""));
      auto h = parse_number<std::uint32_t>(m->group("height").value_or(""));
      if (w && h) facts_.dimensions = std::pair(*w, *h);
    }
  if (!facts_.fps)
    if (auto m = fps_.search(line))
      if (auto f = parse_number<float>(m->group("fps").value_or(""))) facts_.fps = *f;
  if (!had_dimensions && facts_.dimensions) in_video_stream_ = true;
  // Needs a line after the stream's description. If the report ends first, this never answers true
  // and the caller reads to the end.
  return facts_.complete() && video_stream_done_;
}

ProbeFacts ProbeScanner::facts() const {
  ProbeFacts f = facts_;
  // The swap is made only in the returned copy: 1920x1080 with a -90 degree rotation comes back as
  // 1080x1920.
  if (quarter_turn_ && f.dimensions) std::swap(f.dimensions->first, f.dimensions->second);
  return f;
}

}  // namespace ffmpeg
