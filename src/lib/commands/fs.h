#pragma once
// File commands: metadata, image dimensions, move, delete, create a folder, and clearing the
// asset directory.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "lib/commands/result.h"
#include "lib/domain/records.h"
#include "platform/shell/app.h"

namespace commands {

asio::awaitable<Result<domain::FileMetadata>> get_file_metadata(std::string file_path);
asio::awaitable<Result<std::pair<std::uint32_t, std::uint32_t>>> get_image_dimension(
    std::string image_path);
asio::awaitable<Result<void>> move_file(std::string from, std::string to);
asio::awaitable<Result<void>> delete_file(std::string path);
asio::awaitable<Result<void>> create_directory(std::string path);
// Removes every file directly inside the asset directory (implemented with the video engine,
// which owns the asset directory's path).
asio::awaitable<Result<void>> delete_cache(shell::AppHandle app);

}  // namespace commands
