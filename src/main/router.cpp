/*
 * Decodes each front-end command's arguments, calls the matching command implementation and
 * answers the call once. route answers show_item_in_file_manager inline. Any other name is looked
 * up in kTasks, and the matching handler is spawned on the runtime, wrapped in guarded. Each
 * handler decodes its arguments with Args through the ARG macro, refuses special files for the
 * media paths it will read, awaits the command, and turns the result into a reply with answer.
 * guarded lets the responder answer at most once and turns an escaped exception into an error
 * reply.
 */
#include "main/router.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <limits>

#include "lib/commands/ffmpeg.h"
#include "lib/commands/file_manager.h"
#include "lib/commands/fs.h"
#include "lib/commands/image.h"
#include "lib/domain/records.h"
#include "lib/fs/fs.h"
#include "main/router_args.h"
#include "platform/runtime/runtime.h"

namespace app {

using nlohmann::json;
using shell::Invoke;
using shell::Reply;
using shell::Responder;

namespace {

// Unwraps a decoded argument, or answers its error and ends the task.
#define ARG(name, expr)                                  \
  auto name##_arg = (expr);                              \
  if (!name##_arg) {                                     \
    call.respond(Reply::failure(name##_arg.error()));    \
    co_return;                                           \
  }                                                      \
  auto name = std::move(*name##_arg)

// Pipes, sockets and devices are refused before a handler could block on opening or reading one.
#define REFUSE_SPECIAL_FILE(path)                            \
  if (auto regular = fs::refuse_special_file(path); !regular) { \
    call.respond(Reply::failure(regular.error()));           \
    co_return;                                               \
  }

// Failures reply with the error text unchanged. Void results reply with the JSON text null, and
// other values go through domain::to_json.
template <typename T>
void answer(Invoke& call, const commands::Result<T>& result) {
  if (!result) {
    call.respond(Reply::failure(result.error()));
  } else if constexpr (std::is_void_v<T>) {
    call.respond(Reply::success("null"));
  } else {
    call.respond(Reply::success(domain::to_json(*result)));
  }
}

asio::awaitable<void> move_file(Invoke call) {
  Args a(call);
  // Both paths are decoded before anything moves, so a bad "to" leaves the file where it is.
  ARG(from, a.path("from"));
  ARG(to, a.path("to"));
  auto result = co_await commands::move_file(from, to);
  answer(call, result);
}

asio::awaitable<void> delete_file(Invoke call) {
  Args a(call);
  ARG(path, a.path("path"));
  auto result = co_await commands::delete_file(path);
  answer(call, result);
}

asio::awaitable<void> delete_cache(Invoke call) {
  // Takes no arguments, so the body is never inspected.
  auto result = co_await commands::delete_cache(call.app);
  answer(call, result);
}

asio::awaitable<void> compress_video(Invoke call) {
  Args a(call);
  commands::CompressVideoArgs v;
  // Arguments are decoded in this order, and the first one that fails ends the task with its
  // error. The special-file check comes after all of them, so a malformed argument is reported
  // even when the video path names a device.
  ARG(video_path, a.path("videoPath"));
  ARG(convert_to_extension, a.text("convertToExtension"));
  ARG(preset_name, a.opt_text("presetName"));
  ARG(preferred_encoder, a.opt_text("preferredEncoder"));
  ARG(video_id, a.opt_text("videoId"));
  ARG(should_mute_video, a.boolean("shouldMuteVideo"));
  ARG(quality, a.u16("quality"));
  ARG(dimensions, a.opt_pair("dimensions"));
  ARG(fps, a.opt_text("fps"));
  ARG(transforms_history, a.opt_list("transformsHistory"));
  REFUSE_SPECIAL_FILE(video_path);
  // From here on, each decoded value is moved into the request, and the locals are not used again.
  v.video_path = std::move(video_path);
  v.convert_to_extension = std::move(convert_to_extension);
  v.preset_name = std::move(preset_name);
  v.preferred_encoder = std::move(preferred_encoder);
  v.video_id = std::move(video_id);
  v.should_mute_video = should_mute_video;
  v.quality = quality;
  v.dimensions = dimensions;
  v.fps = std::move(fps);
  v.transforms_history = std::move(transforms_history);
  auto result = co_await commands::compress_video(call.app, std::move(v));
  answer(call, result);
}

asio::awaitable<void> get_video_info(Invoke call) {
  Args a(call);
  ARG(video_path, a.path("videoPath"));
  REFUSE_SPECIAL_FILE(video_path);
  auto result = co_await commands::get_video_info(call.app, video_path);
  answer(call, result);
}

asio::awaitable<void> compress_image(Invoke call) {
  Args a(call);
  ARG(image_path, a.path("imagePath"));
  ARG(convert_to_extension, a.text("convertToExtension"));
  // Quality here is an optional value from 0 to 255, unlike the required u16 of compress_video.
  ARG(quality, a.opt_u8("quality"));
  ARG(dimensions, a.opt_pair("dimensions"));
  REFUSE_SPECIAL_FILE(image_path);
  auto result = co_await commands::compress_image(call.app, image_path, convert_to_extension,
                                                 quality, dimensions);
  answer(call, result);
}

asio::awaitable<void> create_directory(Invoke call) {
  Args a(call);
  ARG(path, a.path("path"));
  auto result = co_await commands::create_directory(path);
  answer(call, result);
}

asio::awaitable<void> get_file_metadata(Invoke call) {
  Args a(call);
  ARG(file_path, a.path("filePath"));
  auto result = co_await commands::get_file_metadata(file_path);
  answer(call, result);
}

asio::awaitable<void> get_image_dimension(Invoke call) {
  Args a(call);
  ARG(image_path, a.path("imagePath"));
  auto result = co_await commands::get_image_dimension(image_path);
  answer(call, result);
}

asio::awaitable<void> generate_video_thumbnail(Invoke call) {
  Args a(call);
  ARG(video_path, a.path("videoPath"));
  REFUSE_SPECIAL_FILE(video_path);
  auto result = co_await commands::generate_video_thumbnail(call.app, video_path);
  answer(call, result);
}

asio::awaitable<void> get_available_video_encoders(Invoke call) {
  // This handler has no failure branch: the command's list is always sent as a success.
  auto list = co_await commands::get_available_video_encoders(call.app);
  call.respond(Reply::success(domain::to_json(list)));
}

#undef ARG
#undef REFUSE_SPECIAL_FILE

using Task = asio::awaitable<void> (*)(Invoke);

// Used both for an exception inside a task and for a task that could not be spawned, e.g.
// "internal error in `compress_video`: " followed by the exception's text.
std::string internal_error(const std::string& command, const char* what) {
  return fmt::format("internal error in `{}`: {}", command, what);
}

// Runs one command's task so that an exception from anywhere in its work (a failed allocation,
// a library that throws) becomes that call's error reply instead of ending the process. The
// responder is shared so that a call already answered is not answered twice.
asio::awaitable<void> guarded(Task task, Invoke call) {
  // Shared between the wrapper installed in the call and this frame, so both see the same answered
  // flag.
  struct Once {
    Responder respond;
    std::atomic<bool> answered = false;
  };
  auto once = std::make_shared<Once>(std::move(call.respond));
  // Replaces the call's responder before the task gets the call. The handler's own reply and the
  // failure reply below then race for the same flag, and only the first is delivered.
  call.respond = [once](Reply reply) {
    if (!once->answered.exchange(true)) once->respond(std::move(reply));
  };
  // Copied before `call` is moved into the task, because the name is still needed for the error
  // text afterwards.
  std::string command = call.command;
  std::string failure;
  try {
    auto running = task(std::move(call));  // named: see the note on co_await operands in DESIGN.md
    co_await std::move(running);
  } catch (const std::exception& e) {
    failure = internal_error(command, e.what());
  } catch (...) {
    failure = internal_error(command, "unknown exception");
  }
  // A task that already answered and then threw keeps its first answer, and the exception text is
  // dropped.
  if (!failure.empty() && !once->answered.exchange(true)) once->respond(Reply::failure(failure));
}
struct Row {
  std::string_view name;
  Task task;
};

// Every command that runs as a task of its own; `show_item_in_file_manager` runs at once.
constexpr std::array<Row, 11> kTasks{{
    {"move_file", move_file},
    {"delete_file", delete_file},
    {"delete_cache", delete_cache},
    {"compress_video", compress_video},
    {"get_video_info", get_video_info},
    {"compress_image", compress_image},
    {"create_directory", create_directory},
    {"get_file_metadata", get_file_metadata},
    {"get_image_dimension", get_image_dimension},
    {"generate_video_thumbnail", generate_video_thumbnail},
    {"get_available_video_encoders", get_available_video_encoders},
}};

}  // namespace

// Answers true for every name it handles, including when decoding fails. It answers false only
// when the name matches neither the inline command nor any row.
bool route(Invoke& call) {
  if (call.command == "show_item_in_file_manager") {
    // Runs on the caller's thread without guarded, so only std::exception is caught, and the
    // responder is used directly.
    try {
      Args a(call);
      auto path = a.path("path");
      if (!path) {
        call.respond(Reply::failure(path.error()));
        return true;
      }
      auto shown = commands::show_item_in_file_manager(*path);
      call.respond(shown ? Reply::success("null") : Reply::failure(shown.error()));
    } catch (const std::exception& e) {
      call.respond(Reply::failure(internal_error(call.command, e.what())));
    }
    return true;
  }
  // A linear scan over the eleven rows, in which the first match wins.
  for (const auto& row : kTasks) {
    if (call.command != row.name) continue;
    // The responder and the name are copied first because `call` is moved into guarded. If spawn
    // throws, these copies still answer the call.
    Responder respond = call.respond;
    std::string command = call.command;
    try {
      rt::Runtime::get().spawn(guarded(row.task, std::move(call)));
    } catch (const std::exception& e) {
      // The task never started (no thread or memory for it): the call is still answered.
      respond(Reply::failure(internal_error(command, e.what())));
    }
    return true;
  }
  return false;
}

}  // namespace app
