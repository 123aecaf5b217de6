// compress_image: an optional exact resize, then recompression in the same type or conversion,
// then a size guard that avoids handing back a file larger than the source.
#include "lib/commands/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/image.h"
#include "platform/runtime/random_id.h"
#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"

namespace commands {
namespace stdfs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The text after the last "." of the file name, case kept; "jpg" when there is none.
std::string source_type(const std::string& image_path) {
  std::string ext = stdfs::path(image_path).extension().string();
  if (ext.size() <= 1) return "jpg";
  ext.erase(0, 1);
  return text::is_valid_utf8(ext) ? ext : "jpg";
}

// The type the content shows (as the metadata command reports it), whatever the name says; the
// name's extension when the first bytes are not of an image type we know.
std::string content_type(const std::string& image_path) {
  std::array<std::uint8_t, 16> head{};
  std::ifstream in(image_path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  auto format = imgcodec::sniff_format(std::span(head.data(), static_cast<std::size_t>(in.gcount())));
  if (!format) return source_type(image_path);
  switch (*format) {
    case imgcodec::Format::Jpeg: return "jpeg";
    case imgcodec::Format::Png: return "png";
    case imgcodec::Format::Gif: return "gif";
    case imgcodec::Format::WebP: return "webp";
    case imgcodec::Format::Tiff: return "tiff";
  }
  return source_type(image_path);
}

std::optional<std::uint64_t> size_of(const std::string& path) {
  std::error_code ec;
  auto n = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

bool rename_over(const std::string& from, const std::string& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  return !ec;
}

// Runs the library: conversion when a format code is given, else compression.
std::expected<void, imgcomp::CompressionError> run_library(const std::string& in, const std::string& out,
                                                           const imgcomp::CompressionParameters& params,
                                                           std::optional<imgcomp::ImageFormatCode> code) {
  return code ? imgcomp::convert_image_file(in, out, params, *code) : imgcomp::compress_image_file(in, out, params);
}

}  // namespace

imgcomp::CompressionParameters build_params(std::uint8_t quality, std::string_view) {
  imgcomp::CompressionParameters p;
  p.gif_quality = quality;
  p.resize_width = 0;
  p.resize_height = 0;
  p.webp_quality = quality;
  p.webp_lossless = false;
  p.png_quality = std::min<std::uint32_t>(quality, 100);
  p.png_optimization_level = 3;
  p.png_force_zopfli = false;
  p.png_lossless = quality >= 100;
  p.jpeg_quality = quality;
  p.jpeg_chroma_subsampling = 4;
  p.jpeg_progressive = true;
  p.jpeg_lossless = false;
  p.jpeg_keep_icc = true;
  p.tiff_algorithm = 2;
  p.tiff_deflate_level = 6;
  p.keep_metadata = false;
  return p;
}

std::string normalize_ext(std::string_view extension) {
  std::string ext = lower(extension);
  if (ext == "jpg") return "jpeg";
  if (ext == "tif") return "tiff";
  return ext;
}

std::expected<imgcomp::ImageFormatCode, std::string> image_format_code(std::string_view extension) {
  std::string ext = lower(extension);
  if (ext == "jpg" || ext == "jpeg") return imgcomp::ImageFormatCode::Jpeg;
  if (ext == "png") return imgcomp::ImageFormatCode::Png;
  if (ext == "gif") return imgcomp::ImageFormatCode::Gif;
  if (ext == "webp") return imgcomp::ImageFormatCode::WebP;
  if (ext == "tif" || ext == "tiff") return imgcomp::ImageFormatCode::Tiff;
  return std::unexpected(fmt::format("Unsupported image format: {}", ext));
}

bool needs_conversion(std::string_view source_extension, std::string_view target_extension) {
  return normalize_ext(source_extension) != normalize_ext(target_extension);
}

Result<domain::ImageCompressionResult> compress_image_sync(
    const std::string& image_path, const std::string& convert_to_extension, std::optional<std::uint8_t> quality,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
    const std::expected<stdfs::path, std::string>& app_data_dir) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::status(image_path, ec)))
    return std::unexpected(std::string("Source image does not exist."));
  std::uint64_t source_size = stdfs::file_size(image_path, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (!app_data_dir) return std::unexpected(app_data_dir.error());
  std::string assets = fmt::format("{}/assets", app_data_dir->string());
  stdfs::create_directories(assets, ec);
  if (ec) return std::unexpected(os_text(ec));

  std::string id = rt::random_id(10);
  std::string target = lower(convert_to_extension);
  std::string file_name = fmt::format("img_{}.{}", id, target);
  std::string output = fmt::format("{}/{}", assets, file_name);
  std::uint8_t q = quality.value_or(75);
  // Same type or conversion is decided from the content: a PNG named photo.jpg is a PNG.
  std::string src_type = content_type(image_path);

  // Resize first when both sides are given; the compression then reads the temporary PNG.
  std::string input = image_path;
  std::string resized;
  if (dimensions && dimensions->first != 0 && dimensions->second != 0) {
    // The profile goes along: without it the resized colours would be read as sRGB.
    imgcodec::Bytes icc;
    auto img = imgcodec::decode_display_file(image_path, &icc);
    if (!img) return std::unexpected(fmt::format("Failed to open image: {}", img.error()));
    if (std::uint64_t{dimensions->first} * dimensions->second > imgcodec::kMaxPixels)
      return std::unexpected(fmt::format("Failed to save resized: {}x{} is larger than the {} pixels allowed",
                                         dimensions->first, dimensions->second, imgcodec::kMaxPixels));
    auto out = imgcodec::resize(*img, dimensions->first, dimensions->second);
    if (!out) return std::unexpected(fmt::format("Failed to save resized: {}", out.error()));
    resized = fmt::format("{}/tmp_{}.png", assets, id);
    if (auto saved = imgcodec::save_png(*out, resized, icc); !saved) {
      remove_quietly(resized);
      return std::unexpected(fmt::format("Failed to save resized: {}", saved.error()));
    }
    input = resized;
  }

  // After a resize the file actually read is PNG: decide from that, so a same-type request
  // neither ends in PNG data under another extension nor in a refused conversion.
  imgcomp::CompressionParameters params = build_params(q, target);
  bool conversion = needs_conversion(resized.empty() ? src_type : "png", target);
  std::optional<imgcomp::ImageFormatCode> code;
  if (conversion) {
    auto c = image_format_code(target);
    if (!c) {
      if (!resized.empty()) remove_quietly(resized);
      return std::unexpected(c.error());
    }
    code = *c;
  }
  auto first = run_library(input, output, params, code);
  if (!resized.empty()) remove_quietly(resized);
  if (!first) {
    remove_quietly(output);
    return std::unexpected(fmt::format("Compression failed: {}", first.error().display()));
  }
  std::uint64_t first_size = stdfs::file_size(output, ec);
  if (ec) return std::unexpected(os_text(ec));

  domain::ImageCompressionResult result{file_name, output, source_size, first_size};
  if (first_size < source_size) return result;

  // The size guard works on the source, whatever was resized.
  // The decision above may have been taken for the resized PNG; the guard's own is the
  // source's type against the target.
  bool source_conversion = needs_conversion(src_type, target);
  if (!source_conversion) {
    // A lossless request ("PNG Lossless" sends 100) keeps its pixels: a retry at a lower
    // quality would take the lossy palette path, so the source's own bytes are the fallback.
    bool lossless = normalize_ext(target) == "png" && params.png_lossless;
    if (q >= 51 && !lossless) {
      std::uint8_t q2 = static_cast<std::uint8_t>((3u * q) / 5u);
      std::string retry = fmt::format("{}/fb_{}.{}", assets, id, target);
      auto r = imgcomp::compress_image_file(image_path, retry, build_params(q2, target));
      if (r) {
        if (auto retry_size = size_of(retry)) {
          if (*retry_size < source_size) {
            rename_over(retry, output);
            result.compressed_size = *retry_size;
            return result;
          }
        }
      }
      remove_quietly(retry);
    }
    stdfs::copy_file(image_path, output, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_text(ec));
    result.compressed_size = source_size;
    return result;
  }

  auto target_code = image_format_code(target);
  if (!target_code) return result;
  std::string detour_in = fmt::format("{}/tc_{}.{}", assets, id, src_type);
  if (!imgcomp::compress_image_file(image_path, detour_in, build_params(q, src_type))) {
    remove_quietly(detour_in);
    return result;
  }
  std::string detour_out = fmt::format("{}/alt_{}.{}", assets, id, target);
  auto converted = imgcomp::convert_image_file(detour_in, detour_out, build_params(q, target), *target_code);
  remove_quietly(detour_in);
  if (!converted) {
    remove_quietly(detour_out);
    return result;
  }
  auto alt_size = size_of(detour_out);
  if (alt_size && *alt_size < first_size) {
    rename_over(detour_out, output);
    result.compressed_size = *alt_size;
    return result;
  }
  remove_quietly(detour_out);
  return result;
}

namespace {

struct Args {
  std::string image_path;
  std::string convert_to_extension;
  std::optional<std::uint8_t> quality;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
};

}  // namespace

asio::awaitable<Result<domain::ImageCompressionResult>> compress_image(
    shell::AppHandle, std::string image_path, std::string convert_to_extension, std::optional<std::uint8_t> quality,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions) {
  // Decoding and encoding are long, blocking work: it goes to the blocking pool.
  Args args{std::move(image_path), std::move(convert_to_extension), quality, dimensions};
  // A named local: GCC 12 destroys the captures of a lambda made inside co_await twice.
  auto job = [args = std::move(args)]() {
    return compress_image_sync(args.image_path, args.convert_to_extension, args.quality, args.dimensions,
                               shell::PathResolver::app_data_dir());
  };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace commands
