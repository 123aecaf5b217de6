#pragma once
// Small file functions: metadata with a content-based media type, image dimensions, copy,
// delete, purge by age, and the application data folder.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/domain/records.h"
#include "platform/shell/app.h"

namespace fs {

inline constexpr const char* kFileDoesNotExist = "File does not exist in the given path.";
inline constexpr const char* kImageDoesNotExist = "Image does not exist in the given path.";

// Finds the application data folder, allows it (recursively) in the file-system scope and
// creates its asset directory. Errors: "unknown path", or the system error's text.
std::expected<std::filesystem::path, std::string> setup_app_data_dir(const shell::AppHandle& app);

std::expected<domain::FileMetadata, std::string> get_file_metadata(const std::string& path);
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> get_image_dimension(
    const std::string& path);

inline constexpr const char* kSpecialFile = "The path names a pipe, a socket or a device, not a file.";

// kSpecialFile when `path` (links followed) is a pipe, a socket or a device, which would block
// or never end when read; anything else, a missing path included, passes.
std::expected<void, std::string> refuse_special_file(const std::string& path);

// Errors are the operating system's text.
// Creates `dir` and every missing parent (mode 0777 less the umask); an existing folder is fine,
// any other existing entry is the file-exists error.
std::expected<void, std::string> create_dir_all(const std::string& dir);
asio::awaitable<std::expected<void, std::string>> copy_file(std::string from, std::string to);
// A copy that replaces `to` only once it is complete and on the disk; a failed or interrupted
// one leaves `to` as it was and nothing beside it (SIGKILL included where the file system makes
// unnamed files). A folder that takes no new entry gets an existing `to` written in place.
asio::awaitable<std::expected<void, std::string>> copy_file_whole(std::string from, std::string to);
asio::awaitable<std::expected<void, std::string>> delete_file(std::string path);

// Removes the regular files directly in `folder` whose creation (birth) time is more than
// `max_age_ms` before now; answers their paths. The first error ends the walk.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> delete_stale_files(
    std::string folder, std::uint64_t max_age_ms);

// The final name of a path ("" for none) and that name's extension ("" for none).
std::string file_name_of(const std::string& path);
std::string extension_of(const std::string& name);

// Tests: copy_file_whole as on a file system that makes no unnamed files.
void set_unnamed_temporaries_for_tests(bool allowed);

// The clock delete_stale_files reads once per walk; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock_for_tests(Clock clock);

}  // namespace fs
