#include "main/router.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "lib/commands/ffmpeg.h"
#include "lib/commands/file_manager.h"
#include "lib/commands/fs.h"
#include "lib/commands/image.h"
#include "lib/domain/records.h"
#include "platform/runtime/runtime.h"

namespace app {

using nlohmann::json;
using shell::Invoke;
using shell::Reply;

namespace {

// Reads the arguments of one call by the kinds of the command table. Every failure is one text
// naming the key, the command and the reason.
class Args {
 public:
  explicit Args(const Invoke& call) : command_(call.command) {
    if (const json* j = std::get_if<json>(&call.body)) {
      if (j->is_object()) object_ = j;
    } else {
      raw_ = true;
    }
  }

  template <typename T>
  using R = std::expected<T, std::string>;

  R<std::string> text(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v) return fail(key, fmt::format("missing required key {}", key));
    if (!(*v)->is_string()) return fail(key, wrong_type(**v, "a string"));
    return (*v)->get<std::string>();
  }

  R<std::optional<std::string>> opt_text(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return fail(key, wrong_type(**v, "a string"));
    return std::optional<std::string>((*v)->get<std::string>());
  }

  R<bool> boolean(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v) return fail(key, fmt::format("missing required key {}", key));
    if (!(*v)->is_boolean()) return fail(key, wrong_type(**v, "a boolean"));
    return (*v)->get<bool>();
  }

  R<std::uint16_t> u16(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v) return fail(key, fmt::format("missing required key {}", key));
    auto n = unsigned_number(**v, 65535, "u16");
    if (!n) return fail(key, n.error());
    return static_cast<std::uint16_t>(*n);
  }

  R<std::optional<std::uint8_t>> opt_u8(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::uint8_t>{};
    auto n = unsigned_number(**v, 255, "u8");
    if (!n) return fail(key, n.error());
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
  }

  R<std::optional<std::pair<std::uint32_t, std::uint32_t>>> opt_pair(const char* key) const {
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v || (*v)->is_null()) return std::optional<Pair>{};
    const json& a = **v;
    if (!a.is_array()) return fail(key, wrong_type(a, "a tuple of size 2"));
    if (a.size() != 2)
      return fail(key, fmt::format("invalid length {}, expected a tuple of size 2", a.size()));
    auto w = unsigned_number(a[0], std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!w) return fail(key, w.error());
    auto h = unsigned_number(a[1], std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!h) return fail(key, h.error());
    return std::optional<Pair>(Pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)});
  }

  R<std::optional<std::vector<json>>> opt_list(const char* key) const {
    auto v = lookup(key);
    if (!v) return fail(key, v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::vector<json>>{};
    if (!(*v)->is_array()) return fail(key, wrong_type(**v, "a sequence"));
    return std::optional<std::vector<json>>((*v)->get<std::vector<json>>());
  }

 private:
  // The value under `key`: nullptr when absent; an error for a raw byte body.
  R<const json*> lookup(const char* key) const {
    if (raw_) return std::unexpected(std::string("invalid type: raw bytes, expected a JSON value"));
    if (!object_) return static_cast<const json*>(nullptr);
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  static std::string describe(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
      case json::value_t::string: return fmt::format("string {}", v.dump());
      case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
      case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
      case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
      case json::value_t::array: return "sequence";
      case json::value_t::object: return "map";
      default: return "value";
    }
  }

  static std::string wrong_type(const json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
  }

  // A JSON number written without fraction or exponent, from 0 to `max`.
  static R<std::uint64_t> unsigned_number(const json& v, std::uint64_t max, const char* kind) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
      return n;
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), kind));
    }
    return std::unexpected(wrong_type(v, kind));
  }

  std::unexpected<std::string> fail(const char* key, const std::string& reason) const {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
  }

  std::string command_;
  const json* object_ = nullptr;
  bool raw_ = false;
};

// Unwraps a decoded argument, or answers its error and ends the task.
#define ARG(name, expr)                                  \
  auto name##_arg = (expr);                              \
  if (!name##_arg) {                                     \
    call.respond(Reply::failure(name##_arg.error()));    \
    co_return;                                           \
  }                                                      \
  auto name = std::move(*name##_arg)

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
  ARG(from, a.text("from"));
  ARG(to, a.text("to"));
  auto result = co_await commands::move_file(from, to);
  answer(call, result);
}

asio::awaitable<void> delete_file(Invoke call) {
  Args a(call);
  ARG(path, a.text("path"));
  auto result = co_await commands::delete_file(path);
  answer(call, result);
}

asio::awaitable<void> delete_cache(Invoke call) {
  auto result = co_await commands::delete_cache(call.app);
  answer(call, result);
}

asio::awaitable<void> compress_video(Invoke call) {
  Args a(call);
  commands::CompressVideoArgs v;
  ARG(video_path, a.text("videoPath"));
  ARG(convert_to_extension, a.text("convertToExtension"));
  ARG(preset_name, a.opt_text("presetName"));
  ARG(preferred_encoder, a.opt_text("preferredEncoder"));
  ARG(video_id, a.opt_text("videoId"));
  ARG(should_mute_video, a.boolean("shouldMuteVideo"));
  ARG(quality, a.u16("quality"));
  ARG(dimensions, a.opt_pair("dimensions"));
  ARG(fps, a.opt_text("fps"));
  ARG(transforms_history, a.opt_list("transformsHistory"));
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
  ARG(video_path, a.text("videoPath"));
  auto result = co_await commands::get_video_info(call.app, video_path);
  answer(call, result);
}

asio::awaitable<void> compress_image(Invoke call) {
  Args a(call);
  ARG(image_path, a.text("imagePath"));
  ARG(convert_to_extension, a.text("convertToExtension"));
  ARG(quality, a.opt_u8("quality"));
  ARG(dimensions, a.opt_pair("dimensions"));
  auto result = co_await commands::compress_image(call.app, image_path, convert_to_extension,
                                                 quality, dimensions);
  answer(call, result);
}

asio::awaitable<void> create_directory(Invoke call) {
  Args a(call);
  ARG(path, a.text("path"));
  auto result = co_await commands::create_directory(path);
  answer(call, result);
}

asio::awaitable<void> get_file_metadata(Invoke call) {
  Args a(call);
  ARG(file_path, a.text("filePath"));
  auto result = co_await commands::get_file_metadata(file_path);
  answer(call, result);
}

asio::awaitable<void> get_image_dimension(Invoke call) {
  Args a(call);
  ARG(image_path, a.text("imagePath"));
  auto result = co_await commands::get_image_dimension(image_path);
  answer(call, result);
}

asio::awaitable<void> generate_video_thumbnail(Invoke call) {
  Args a(call);
  ARG(video_path, a.text("videoPath"));
  auto result = co_await commands::generate_video_thumbnail(call.app, video_path);
  answer(call, result);
}

asio::awaitable<void> get_available_video_encoders(Invoke call) {
  auto list = co_await commands::get_available_video_encoders(call.app);
  call.respond(Reply::success(domain::to_json(list)));
}

#undef ARG

using Task = asio::awaitable<void> (*)(Invoke);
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

bool route(Invoke& call) {
  if (call.command == "show_item_in_file_manager") {
    Args a(call);
    auto path = a.text("path");
    if (!path) {
      call.respond(Reply::failure(path.error()));
      return true;
    }
    auto shown = commands::show_item_in_file_manager(*path);
    call.respond(shown ? Reply::success("null") : Reply::failure(shown.error()));
    return true;
  }
  for (const auto& row : kTasks) {
    if (call.command != row.name) continue;
    rt::Runtime::get().spawn(row.task(std::move(call)));
    return true;
  }
  return false;
}

}  // namespace app
