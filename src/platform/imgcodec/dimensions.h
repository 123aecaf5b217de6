#pragma once
// Image dimensions from the header alone, without decoding pixels. The format is chosen by the
// file name's extension (letter case ignored), never by the content.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace imgcodec {

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;  // width, height

// Errors: the operating system's text when the file cannot be opened, otherwise a decoding
// text naming the format.
std::expected<Dimensions, std::string> read_dimensions(const std::filesystem::path& path);

}  // namespace imgcodec
