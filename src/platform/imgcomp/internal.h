#pragma once
// The parts of the compression library: quantisation, the PNG optimiser and colour management.
#include <cstdint>
#include <vector>

#include "platform/imgcodec/codec.h"

namespace imgcomp {

using imgcodec::Bytes;
using imgcodec::Image;
template <typename T>
using Result = imgcodec::Result<T>;

// A palette (RGBA entries) and one index per pixel for each input image.
struct Palette {
  Bytes rgba;
  std::vector<Bytes> indices;
};
// Quantises 8-bit images (grey, grey+alpha, RGB or RGBA) to one shared palette of at most `max_colors`, aiming at
// `quality` (0..100, as pngquant's maximum quality). `dither` is 0..1.
Result<Palette> quantize(const std::vector<const Image*>& images, int quality, float dither, int max_colors = 256);

struct PngOptions {
  int level = 3;                   // 0..6
  bool zopfli = false;
  std::vector<Bytes> chunks;       // ancillary chunks to write before the image data
};
// Lossless: tries the reductions (16 to 8 bits, an opaque alpha dropped, grey, palette, low
// bit depths) and the filter strategies of the level, and keeps the smallest.
Result<Bytes> optimize_png(Image image, const PngOptions& options);
// An indexed image, written with the smallest bit depth that holds the palette.
Result<Bytes> write_palette_png(Palette palette, std::uint32_t width, std::uint32_t height,
                                const PngOptions& options);

}  // namespace imgcomp
