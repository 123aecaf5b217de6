#pragma once
// The image command: resize, recompress or convert one image into the asset directory.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/commands/result.h"
#include "lib/domain/records.h"
#include "platform/shell/app.h"

namespace commands {

asio::awaitable<Result<domain::ImageCompressionResult>> compress_image(
    shell::AppHandle app, std::string image_path, std::string convert_to_extension,
    std::optional<std::uint8_t> quality,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions);

}  // namespace commands
