#pragma once
// The image command: resize, recompress or convert one image into the asset directory.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/commands/result.h"
#include "lib/domain/records.h"
#include "platform/imgcomp/imgcomp.h"
#include "platform/shell/app.h"

namespace commands {

asio::awaitable<Result<domain::ImageCompressionResult>> compress_image(
    shell::AppHandle app, std::string image_path, std::string convert_to_extension,
    std::optional<std::uint8_t> quality,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions);

// The compression library's settings for a quality (0..255); the extension changes nothing.
imgcomp::CompressionParameters build_params(std::uint8_t quality, std::string_view extension);
// Lower-cased, with "jpg" -> "jpeg" and "tif" -> "tiff".
std::string normalize_ext(std::string_view extension);
// jpg/jpeg, png, gif, webp, tif/tiff (any case); otherwise "Unsupported image format: {}".
std::expected<imgcomp::ImageFormatCode, std::string> image_format_code(std::string_view extension);
// Whether the two extensions name different types.
bool needs_conversion(std::string_view source_extension, std::string_view target_extension);

// The whole command, synchronously, with the application data folder already looked up (or the
// shell's error). compress_image runs it on the blocking pool.
Result<domain::ImageCompressionResult> compress_image_sync(
    const std::string& image_path, const std::string& convert_to_extension,
    std::optional<std::uint8_t> quality,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
    const std::expected<std::filesystem::path, std::string>& app_data_dir);

}  // namespace commands
