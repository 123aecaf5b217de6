#pragma once
// The image-compression library: compress an image file in its own type, or convert it to
// another type and compress it, driven by one record of per-type settings. The input's type
// comes from its content, never from its name.
#include <cstdint>
#include <expected>
#include <string>

namespace imgcomp {

struct CompressionParameters {
  std::uint32_t gif_quality = 75;       // 1..100
  std::uint32_t resize_width = 0;       // 0 keeps the width
  std::uint32_t resize_height = 0;      // 0 keeps the height
  std::uint32_t webp_quality = 75;      // 0..100
  bool webp_lossless = false;
  std::uint32_t png_quality = 75;       // 0..100, palette quantisation
  std::uint8_t png_optimization_level = 3;  // 0..6, effort of the lossless optimiser
  bool png_force_zopfli = false;
  bool png_lossless = false;            // lossless optimisation instead of quantisation
  std::uint32_t jpeg_quality = 75;      // 1..100 (0 is refused by the encoder)
  std::uint8_t jpeg_chroma_subsampling = 4;  // 0 4:4:4, 1 4:2:2, 2 4:2:0, 3 4:1:1, 4 automatic
  bool jpeg_progressive = true;
  bool jpeg_lossless = false;           // copy the DCT coefficients instead of re-encoding
  bool jpeg_keep_icc = true;            // keep the ICC profile even when metadata is dropped
  std::uint8_t tiff_algorithm = 2;      // 0 none, 1 LZW, 2 Deflate, 3 PackBits
  std::uint8_t tiff_deflate_level = 6;  // 1..9
  bool keep_metadata = false;           // EXIF, XMP, comments and text chunks
};

// The target type of a conversion.
enum class ImageFormatCode : std::uint32_t { Jpeg = 0, Png = 1, Gif = 2, WebP = 3, Tiff = 4 };

// Error codes: what went wrong, for callers that want more than the message.
enum ErrorCode : std::uint32_t {
  kInvalidParameters = 1,
  kReadFailed = 2,
  kUnsupportedInput = 3,
  kDecodeFailed = 4,
  kEncodeFailed = 5,
  kWriteFailed = 6,
  kSameFormat = 7,
  kUnknownFormatCode = 8,
};

struct CompressionError {
  std::string message;
  std::uint32_t code = 0;
  // "message [code]"
  std::string display() const;
};

// Both operations check the record first, then read the input, and write the output path
// (created or replaced; never left half-written). On failure nothing is written.
[[nodiscard]] std::expected<void, CompressionError> compress_image_file(const std::string& input_path,
                                                                        const std::string& output_path,
                                                                        const CompressionParameters& params);
[[nodiscard]] std::expected<void, CompressionError> convert_image_file(const std::string& input_path,
                                                                       const std::string& output_path,
                                                                       const CompressionParameters& params,
                                                                       ImageFormatCode format);

}  // namespace imgcomp
