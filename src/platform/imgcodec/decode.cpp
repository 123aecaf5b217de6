/*
 * Turns encoded bytes into pictures: the format is sniffed from the content and its decoder runs.
 * The display path decodes one frame only, brings it to 8 bits, converts CMYK to RGB, optionally
 * hands back a colour profile, and applies orientation; resize checks its memory estimate before
 * resampling.
 */
#include <fmt/format.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"

namespace imgcodec {

Result<Picture> decode(std::span<const std::uint8_t> data, std::size_t max_frames) {
  if (data.empty()) return std::unexpected(std::string("The file is empty"));
  auto format = sniff_format(data);
  if (!format) return std::unexpected(std::string("The image format could not be determined"));
  switch (*format) {
    case Format::Jpeg: return decode_jpeg(data);
    case Format::Png: return decode_png(data);
    case Format::Gif: return decode_gif(data, max_frames);
    case Format::WebP: return decode_webp(data, max_frames);
    case Format::Tiff: return decode_tiff(data, max_frames);
  }
  // Reached only for a sniffed value that none of the cases names.
  return std::unexpected(std::string("The image format could not be determined"));
}

Result<Picture> decode_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error());
  return decode(*data);
}

Result<Image> decode_display_file(const std::filesystem::path& path, Bytes* icc) {
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error());
  auto pic = decode(*data, 1);
  if (!pic) return std::unexpected(pic.error());
  Image img = std::move(pic->frames[0].image);
  if (img.depth != 8) img = to_8bit(img);
  bool cmyk = img.model == ColorModel::Cmyk;
  if (cmyk) img = cmyk_to_rgb(img, pic->meta.icc, pic->jpeg_adobe_cmyk);
  // A PNG without an embedded profile gets one built from its chunks, for gray or colour pixels;
  // built only when the caller asks for a profile.
  if (icc && pic->format == Format::Png && pic->meta.icc.empty())
    pic->meta.icc = png_gamma_profile(pic->meta.png_chunks, img.model == ColorModel::Gray || img.model == ColorModel::GrayAlpha);
  // After CMYK conversion the caller gets an empty profile: the file's profile was used for the
  // conversion.
  if (icc) *icc = cmyk ? Bytes{} : std::move(pic->meta.icc);
  return apply_orientation(img, pic->meta.orientation);
}

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height) {
  std::uint64_t need = resize_memory(image, width, height);
  // The message rounds up to whole MiB, so 3 MiB and one byte reads as 4.
  if (need > kMaxImageBytes)
    return std::unexpected(fmt::format("resizing {}x{} to {}x{} needs {} MiB of memory, more than the {} MiB allowed",
                                       image.width, image.height, width, height, (need + (1u << 20) - 1) >> 20,
                                       kMaxImageBytes >> 20));
  return resize_lanczos3(image, width, height);
}

}  // namespace imgcodec
