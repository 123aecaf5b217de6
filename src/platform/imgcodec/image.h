#pragma once
// Decoded images and the pixel operations the image engine needs: depth and colour-model
// conversions, EXIF orientation, flattening onto a background, and the exact Lanczos-3 resize.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace imgcodec {

enum class Format { Jpeg, Png, Gif, WebP, Tiff };
const char* format_name(Format format);

// The colour models our decoders produce. CMYK keeps the file's own convention (JPEGs written
// with an Adobe marker store inverted values); it only travels between the JPEG decoder and
// encoder, or through colour management.
enum class ColorModel { Gray, GrayAlpha, Rgb, Rgba, Cmyk };
int channel_count(ColorModel model);
bool has_alpha(ColorModel model);

// Larger images than this are refused before anything is allocated: 2^28 pixels is 1 GiB of
// RGBA, far beyond any photograph, and a forged header is the usual way to ask for more.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
// What the decoded frames of one picture may take together (pixels x frames x bytes per pixel
// as the decoder produces them), checked before the pixels are decoded. A 24-megapixel photo
// takes 96 MiB at 8 bits, a 1000-frame 480x270 animation 500 MiB; a screen of 16000x16000 that
// a 43-byte GIF can declare would take 1 GiB for its first frame alone.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{640} << 20;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorModel model = ColorModel::Rgba;
  int depth = 8;                     // bits per sample: 8, or 16 stored as native uint16
  std::vector<std::uint8_t> pixels;  // rows packed without padding

  int channels() const { return channel_count(model); }
  std::size_t bytes_per_pixel() const { return static_cast<std::size_t>(channels()) * (depth / 8); }
  std::size_t row_bytes() const { return bytes_per_pixel() * width; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + row_bytes() * y; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + row_bytes() * y; }

  // An image of the given shape with zeroed pixels.
  static Image blank(std::uint32_t width, std::uint32_t height, ColorModel model, int depth = 8);
};

// 16-bit samples rounded to 8; 8-bit images are returned as they are.
Image to_8bit(const Image& image);
// Gray, gray+alpha, RGB or RGBA at 8 bits to 8-bit RGBA or RGB. CMYK is not accepted here: it
// needs colour management (see the compression library).
Image to_rgba(const Image& image);
Image to_rgb(const Image& image);
// Alpha composited onto an opaque colour; images without alpha come back unchanged.
Image flatten(const Image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Applies an EXIF orientation (1..8) to the pixels, so that the result displays upright with
// orientation 1. Other values leave the image as it is.
Image apply_orientation(const Image& image, int orientation);

// Resamples to exactly width x height with a Lanczos filter of radius 3 (the aspect ratio is not
// kept). Works on 8-bit samples (16-bit input is reduced first) with premultiplied alpha, so
// transparent pixels do not bleed their colour into their neighbours.
// Beyond the image's own pixels, the resize keeps one intermediate plane of floats (in whichever
// pass order needs the smaller one) and the output: resize_memory gives those bytes. Asked for
// more than kMaxImageBytes, it gives the (8-bit) image back unchanged; use imgcodec::resize for
// a refusal with a message.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);
std::uint64_t resize_memory(const Image& image, std::uint32_t width, std::uint32_t height);

// EXIF (the TIFF structure that follows "Exif\0\0"): the orientation tag of the first
// directory, or 1 when it is missing or the block is malformed.
int exif_orientation(std::span<const std::uint8_t> exif);
// The same block with its orientation tag set to 1 (the pixels were turned upright).
std::vector<std::uint8_t> exif_with_orientation_reset(std::span<const std::uint8_t> exif);

}  // namespace imgcodec
