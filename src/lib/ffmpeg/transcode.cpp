// The transcode job: one child, a progress reader and a progress emitter joined by a channel,
// and two listeners (window destroyed, cancel request) that may end the child early.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/ffmpeg/args.h"
#include "lib/ffmpeg/ffmpeg.h"
#include "lib/ffmpeg/frame.h"
#include "lib/ffmpeg/output.h"
#include "platform/text/utf8.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/log.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"

namespace ffmpeg {

namespace {

constexpr const char* kTarget = "lib::ffmpeg";
constexpr std::array<std::string_view, 5> kContainers = {"mp4", "mov", "avi", "mkv", "webm"};
// Enough of standard error for its last lines; the rest is read and dropped.
constexpr std::size_t kStderrTail = 4096;

// Shared by the job and its listeners. Both listeners are in place before the transcoder
// starts, so a cancel or the window's end that comes while the encoder is chosen is not lost.
struct JobState {
  // Set by a listener just before it kills the child, so that the job does not take the
  // killed child's status for a failed transcode.
  std::atomic<bool> killed_by_listener{false};

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    killed_by_listener = true;
    if (child_) frame::kill_child(*child_);
  }
  void window_destroyed() {
    std::lock_guard lock(mutex_);
    window_gone_ = true;
    killed_by_listener = true;
    if (child_) frame::kill_child(*child_);
  }
  // The transcoder from now on; it is ended at once when a cancel or the window's end came
  // first.
  void attach(std::shared_ptr<rt::Child> child) {
    std::lock_guard lock(mutex_);
    child_ = std::move(child);
    if (cancelled_ || window_gone_) frame::kill_child(*child_);
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  bool window_gone() {
    std::lock_guard lock(mutex_);
    return window_gone_;
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  bool window_gone_ = false;
  std::shared_ptr<rt::Child> child_;
};

// The ids of the jobs running in this process. A second job under a running job's id would write
// the same file, and its progress events and cancel requests could not be told apart.
class RunningIds {
 public:
  static RunningIds& get() {
    static RunningIds ids;
    return ids;
  }
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

struct IdClaim {
  std::string id;
  ~IdClaim() { RunningIds::get().release(id); }
};

struct ReaderOutcome {
  bool wait_failed = false;
  rt::ExitStatus status;
  std::string stderr_tail;
};

// Kills the child when the reader leaves by an exception, before the stderr thread is joined.
struct KillOnUnwind {
  rt::Child& child;
  int exceptions = std::uncaught_exceptions();
  ~KillOnUnwind() {
    if (std::uncaught_exceptions() > exceptions) (void)child.kill();
  }
};

ReaderOutcome read_progress(const std::shared_ptr<rt::Child>& child,
                            rt::Channel<std::string>::Sender& tx) {
  rt::UniqueFd out = child->take_stdout();
  rt::UniqueFd err = child->take_stderr();
  ReaderOutcome outcome;
  {
    std::jthread err_reader([&] {
      if (err) outcome.stderr_tail = rt::read_all(err.get(), kStderrTail, true);
    });
    KillOnUnwind guard{*child};
    if (out) {
      LineReader reader(out.get());
      ProgressMatcher matcher;
      while (auto line = reader.next_progress_line()) {
        if (!text::is_valid_utf8(*line)) continue;
        logging::debug(kTarget, "stdout: {}", logging::quoted(*line));
        if (auto position = matcher.out_time(*line)) (void)tx.send(std::move(*position));
      }
      out.reset();
    }
    auto st = child->wait();
    if (st) outcome.status = *st;
    else outcome.wait_failed = true;
  }  // the stderr thread ends with the child's output
  tx.close();
  return outcome;
}

void emit_progress(shell::AppHandle app, rt::Channel<std::string>::Receiver rx, std::string id,
                   std::string name) {
  while (auto position = rx.recv()) {
    auto window = app.get_window(shell::kMainWindow);
    if (!window) continue;
    (void)window->emit(kProgressEvent,
                       domain::to_json(domain::VideoCompressionProgress{id, name, *position}));
  }
}

// Drops the object address FFmpeg puts in its log prefixes ("[aac @ 0x55d0c2a0] ..." becomes
// "[aac] ..."): it differs on every run and tells the user nothing.
std::string without_address(std::string_view line) {
  std::string out;
  for (;;) {
    std::size_t at = line.find(" @ 0x");
    if (at == std::string_view::npos) break;
    std::size_t end = at + 5;
    while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == at + 5 || end >= line.size() || line[end] != ']') {
      out.append(line.substr(0, at + 5));
      line.remove_prefix(at + 5);
      continue;
    }
    out.append(line.substr(0, at));
    line.remove_prefix(end);
  }
  out.append(line);
  return out;
}

// The last lines FFmpeg wrote on its standard error, oldest first. Its very last line is often
// a generic one ("Error initializing output stream ..."); the reason is on the lines before it,
// so a few are kept, each once.
std::string error_lines(std::string_view tail, bool cut) {
  constexpr std::size_t kLines = 5;
  // A tail that was cut starts inside a line.
  if (cut) {
    std::size_t first = tail.find_first_of("\r\n");
    tail = first == std::string_view::npos ? std::string_view() : tail.substr(first + 1);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= tail.size()) {
    std::size_t stop = tail.find_first_of("\r\n", start);
    std::string_view line = tail.substr(start, stop == std::string_view::npos ? tail.size() - start
                                                                             : stop - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) {
      std::string text = without_address(line);
      std::erase(lines, text);
      lines.push_back(std::move(text));
    }
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  std::string joined;
  for (std::size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += "; ";
    joined += lines[i];
  }
  return text::lossy_utf8(joined);
}

// FFmpeg reports a failed write of its output (a full disk, a lost device) on these lines, and
// still ends with status 0 when the failure comes at the trailer or at the close of the file.
bool reports_write_error(std::string_view tail) {
  constexpr std::array<std::string_view, 5> kMarks = {
      "Error writing trailer", "Error closing file", "av_interleaved_write_frame(): ",
      "Error muxing a packet", "Error submitting a packet to the muxer"};
  for (std::string_view mark : kMarks)
    if (tail.find(mark) != std::string_view::npos) return true;
  return false;
}

std::string exit_text(const rt::ExitStatus& st) {
  return st.exited ? fmt::format("exit status: {}", st.code) : fmt::format("signal: {}", st.signal);
}

}  // namespace

asio::awaitable<Result<domain::VideoCompressionResult>> FFMPEG::compress_video(VideoJob job) const {
  if (std::find(kContainers.begin(), kContainers.end(), job.convert_to_extension) ==
      kContainers.end())
    co_return std::unexpected(std::string(kInvalidExtension));
  // The id becomes a file name inside the asset directory and must stay there.
  if (job.video_id && job.video_id->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    co_return std::unexpected(std::string(kInvalidVideoId));

  const std::string id = job.video_id ? *job.video_id : rt::random_id(21);
  if (!RunningIds::get().claim(id))
    co_return std::unexpected(
        fmt::format("A compression with the video id \"{}\" is already running.", id));
  IdClaim claim{id};
  const std::string name = fmt::format("{}.{}", id, job.convert_to_extension);
  const std::string output = text::lossy_utf8((asset_dir_ / name).native());

  auto state = std::make_shared<JobState>();
  auto window = app_handle_.get_window(shell::kMainWindow);
  std::optional<shell::EventId> cancel_listener, destroyed_listener;
  if (window) {
    destroyed_listener = window->listen(shell::kWindowDestroyed, [state](const shell::Event&) {
      logging::info(kTarget, "Main window destroyed; stopping the running compression.");
      state->window_destroyed();
    });
    cancel_listener = window->listen(kCancelEvent, [state, id](const shell::Event& event) {
      auto payload = domain::parse_cancel_payload(event.payload);
      if (!payload || payload->video_id != id) return;
      logging::info(kTarget, "compression requested to cancel.");
      state->cancel();
    });
  }
  auto stop_listening = [&] {
    if (destroyed_listener) window->unlisten(*destroyed_listener);
    if (cancel_listener) window->unlisten(*cancel_listener);
    destroyed_listener.reset();
    cancel_listener.reset();
  };

  const FFMPEG* self = this;
  std::optional<std::string> preferred = job.preferred_encoder;
  // Blocking jobs are named locals: GCC 12 miscompiles a capturing lambda made inside a
  // co_await expression.
  auto resolve = [self, preferred] { return self->resolve_encoder(preferred); };
  EncoderChoice choice = co_await rt::spawn_blocking(std::move(resolve));
  logging::info(kTarget, "Using encoder: {} ({}) requested={}", gpu::debug_name(choice.encoder),
                gpu::codec_id(choice.encoder),
                preferred ? fmt::format("Some({})", logging::quoted(*preferred)) : "None");

  TranscodeInputs inputs{input_argument(job.video_path),       job.convert_to_extension, job.preset_name,
                         choice.encoder,       job.quality,              job.dimensions,
                         job.fps,              job.transforms_history,   job.should_mute_video,
                         output};
  // Cancelled, or the window gone, while the encoder was chosen: nothing to start.
  if (state->cancelled()) {
    stop_listening();
    co_return std::unexpected(std::string(kCancelled));
  }
  if (state->window_gone()) {
    stop_listening();
    co_return std::unexpected(std::string(kNoMainWindow));
  }
  shell::SidecarCommand command = sidecar_command_;
  command.args(build_transcode_args(inputs));
  auto spawned = command.spawn();
  if (!spawned) {
    stop_listening();
    co_return std::unexpected(spawned.error());
  }
  std::shared_ptr<rt::Child> child = std::move(*spawned);

  if (!window) {
    co_await frame::kill_and_reap(child);
    co_return std::unexpected(std::string(kNoMainWindow));
  }

  state->attach(child);

  auto [tx, rx] = rt::Channel<std::string>::create();
  rt::BlockingPool::get().submit(
      [app = app_handle_, rx = std::move(rx), id, name]() mutable {
        emit_progress(std::move(app), std::move(rx), std::move(id), std::move(name));
      });
  auto sender = std::make_shared<rt::Channel<std::string>::Sender>(std::move(tx));
  auto reader = [child, sender]() -> Result<ReaderOutcome> {
    try {
      return read_progress(child, *sender);
    } catch (const std::exception& e) {
      sender->close();
      return std::unexpected(fmt::format("the progress reader failed: {}", e.what()));
    }
  };
  Result<ReaderOutcome> outcome = co_await rt::spawn_blocking(std::move(reader));

  std::string failure;
  if (!outcome) failure = outcome.error();
  else if (outcome->wait_failed) failure = "Video is corrupted.";

  stop_listening();
  frame::kill_child(*child);

  if (state->cancelled()) co_return std::unexpected(std::string(kCancelled));
  if (failure.empty() && !state->killed_by_listener) {
    // A transcode that FFmpeg itself gave up on, or whose output it could not write, is a
    // failure, unless one of our listeners ended it.
    const bool write_error = reports_write_error(outcome->stderr_tail);
    if (!outcome->status.success() || write_error) {
      std::string lines =
          error_lines(outcome->stderr_tail, outcome->stderr_tail.size() >= kStderrTail);
      std::string why = outcome->status.success() ? std::string("the output could not be written")
                                                  : exit_text(outcome->status);
      failure = lines.empty() ? fmt::format("Video compression failed ({}).", why)
                              : fmt::format("Video compression failed ({}): {}", why, lines);
    }
  }
  if (!failure.empty()) {
    // What a failed transcode left at the output path is no video the user could keep; the id
    // is still held, so no other job writes there.
    std::error_code ignored;
    std::filesystem::remove(asset_dir_ / name, ignored);
    co_return std::unexpected(failure);
  }
  co_return domain::VideoCompressionResult{name, output, std::string(gpu::codec_id(choice.encoder)),
                                           std::string(gpu::label(choice.encoder)),
                                           choice.fell_back_to_cpu};
}

}  // namespace ffmpeg
