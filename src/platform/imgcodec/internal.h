#pragma once
// Helpers shared by the codec files; not part of the module's interface.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/imgcodec/codec.h"

namespace imgcodec {

std::string os_error();
// Refuses zero sizes and images above kMaxPixels, before anything is allocated.
Result<void> check_size(std::uint64_t width, std::uint64_t height, const char* format);
// Refuses a picture whose decoded frames would take more than kMaxImageBytes.
Result<void> check_memory(std::uint64_t bytes, const char* format);
// The channels of an RGBA image (8 or 16 bits) that make up `model`.
Image select_channels(const Image& rgba, ColorModel model);

// CIELab colours to sRGB through colour management, relative to the white point whose
// chromaticity is (white_x, white_y). Null when colour management is unavailable.
class LabToSrgb {
 public:
  static std::unique_ptr<LabToSrgb> open(double white_x, double white_y);
  ~LabToSrgb();
  LabToSrgb(const LabToSrgb&) = delete;
  LabToSrgb& operator=(const LabToSrgb&) = delete;
  // `lab` holds L*, a*, b* for each of `pixels` (it is used as scratch); `rgb` takes three bytes
  // for each.
  void convert(double* lab, std::uint8_t* rgb, std::size_t pixels) const;

 private:
  struct Impl;
  explicit LabToSrgb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<Picture> decode_png(std::span<const std::uint8_t> data);
Result<Picture> decode_jpeg(std::span<const std::uint8_t> data);
Result<Picture> decode_gif(std::span<const std::uint8_t> data, std::size_t max_frames = 0);
Result<Picture> decode_webp(std::span<const std::uint8_t> data, std::size_t max_frames = 0);
Result<Picture> decode_tiff(std::span<const std::uint8_t> data, std::size_t max_pages = 0);

}  // namespace imgcodec
