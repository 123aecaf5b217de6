#pragma once
// The records that cross between the page and the back end, and their JSON form (keys in the
// order of the fields).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace domain {

struct EncoderOption {
  std::string id;
  std::string label;
  bool is_hardware;
};

struct VideoInfo {
  std::optional<std::string> duration;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<float> fps;
};

struct VideoThumbnail {
  std::string id;
  std::string file_name;
  std::string file_path;
};

struct FileMetadata {
  std::string path;
  std::string file_name;
  std::string mime_type;
  std::string extension;
  std::uint64_t size;
};

struct ImageCompressionResult {
  std::string file_name;
  std::string file_path;
  std::uint64_t original_size;
  std::uint64_t compressed_size;
};

struct VideoCompressionResult {
  std::string file_name;
  std::string file_path;
  std::string actual_encoder;
  std::string actual_encoder_label;
  bool did_fallback_to_cpu;
};

struct VideoCompressionProgress {
  std::string video_id;
  std::string file_name;
  std::string current_duration;
};

struct CancelInProgressCompressionPayload {
  std::string video_id;
};

std::string to_json(const EncoderOption& r);
std::string to_json(const std::vector<EncoderOption>& list);
std::string to_json(const VideoInfo& r);
std::string to_json(const VideoThumbnail& r);
std::string to_json(const FileMetadata& r);
std::string to_json(const ImageCompressionResult& r);
std::string to_json(const VideoCompressionResult& r);
std::string to_json(const VideoCompressionProgress& r);
// [width, height]
std::string to_json(const std::pair<std::uint32_t, std::uint32_t>& dimensions);

// Reads the cancel event's payload; an error text when it is not one.
std::expected<CancelInProgressCompressionPayload, std::string> parse_cancel_payload(
    std::string_view json_text);

}  // namespace domain
