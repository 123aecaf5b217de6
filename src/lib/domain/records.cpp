/*
 * Turns the domain records into JSON text, one to_json overload per record, built with jsonw's
 * ObjectWriter and camelCase keys. Optional fields are written as the literal null.
 * parse_cancel_payload reads the cancel request. It accepts an object with exactly one string
 * videoId, or an array whose single element is that string. Every other shape is rejected with its
 * own error text.
 */
#include "lib/domain/records.h"

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace domain {

using jsonw::json_f32;
using jsonw::json_string;
using jsonw::json_u64;
using jsonw::ObjectWriter;

std::string to_json(const EncoderOption& r) {
  // Keys come out in the order of the chained calls, and finish closes the object and returns the
  // text.
  return ObjectWriter().str("id", r.id).str("label", r.label).boolean("isHardware", r.is_hardware)
      .finish();
}

// An empty list gives "[]"; a comma goes before every element but the first.
std::string to_json(const std::vector<EncoderOption>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += to_json(list[i]);
  }
  return out + "]";
}

// Written as a two-number array, so {1920, 1080} gives [1920,1080].
std::string to_json(const std::pair<std::uint32_t, std::uint32_t>& d) {
  return "[" + json_u64(d.first) + "," + json_u64(d.second) + "]";
}

std::string to_json(const VideoInfo& r) {
  return ObjectWriter()
      .opt_str("duration", r.duration)
      .raw("dimensions", r.dimensions ? to_json(*r.dimensions) : "null")
      .raw("fps", r.fps ? json_f32(*r.fps) : "null")
      .finish();
}

std::string to_json(const VideoThumbnail& r) {
  return ObjectWriter().str("id", r.id).str("fileName", r.file_name).str("filePath", r.file_path)
      .finish();
}

std::string to_json(const FileMetadata& r) {
  return ObjectWriter()
      .str("path", r.path)
      .str("fileName", r.file_name)
      .str("mimeType", r.mime_type)
      .str("extension", r.extension)
      .u64("size", r.size)
      .finish();
}

std::string to_json(const ImageCompressionResult& r) {
  return ObjectWriter()
      .str("fileName", r.file_name)
      .str("filePath", r.file_path)
      .u64("originalSize", r.original_size)
      .u64("compressedSize", r.compressed_size)
      .finish();
}

std::string to_json(const VideoCompressionResult& r) {
  return ObjectWriter()
      .str("fileName", r.file_name)
      .str("filePath", r.file_path)
      .str("actualEncoder", r.actual_encoder)
      .str("actualEncoderLabel", r.actual_encoder_label)
      .boolean("didFallbackToCpu", r.did_fallback_to_cpu)
      .finish();
}

std::string to_json(const VideoCompressionProgress& r) {
  return ObjectWriter()
      .str("videoId", r.video_id)
      .str("fileName", r.file_name)
      .str("currentDuration", r.current_duration)
      .finish();
}

std::expected<CancelInProgressCompressionPayload, std::string> parse_cancel_payload(
    std::string_view text) {
  using nlohmann::json;
  constexpr const char* kWhat = "struct CancelInProgressCompressionPayload";
  // Only keys of the top-level object are counted, because depth 1 excludes any videoId inside
  // nested values.
  int video_id_keys = 0;
  // The reader keeps only the last of repeated keys, so repeats of `videoId` are counted here.
  json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "videoId") ++video_id_keys;
    // Returning true keeps every parsed value, so counting never changes the result.
    return true;
  };
  // With exceptions off, malformed text comes back as a discarded value and is reported below.
  json value = json::parse(text.begin(), text.end(), count_keys, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON text for ") + kWhat);
  if (value.is_object()) {
    if (video_id_keys == 0) return std::unexpected(std::string("missing field `videoId`"));
    if (video_id_keys > 1) return std::unexpected(std::string("duplicate field `videoId`"));
    // The key is known to exist here, so operator[] inserts nothing.
    const json& id = value["videoId"];
    if (!id.is_string())
      return std::unexpected(std::string("invalid type: ") + id.type_name() + ", expected a string");
    return CancelInProgressCompressionPayload{id.get<std::string>()};
  }
  // The element type is checked before the length: ["a",1] gives "trailing characters", while
  // [1,"a"] gives a type error.
  if (value.is_array()) {
    if (value.empty())
      return std::unexpected(std::string("invalid length 0, expected ") + kWhat + " with 1 element");
    if (!value[0].is_string())
      return std::unexpected(std::string("invalid type: ") + value[0].type_name() +
                             ", expected a string");
    if (value.size() > 1) return std::unexpected(std::string("trailing characters"));
    return CancelInProgressCompressionPayload{value[0].get<std::string>()};
  }
  // Any other top-level value, such as a bare string, is rejected with its JSON type name.
  return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected " + kWhat);
}

}  // namespace domain
