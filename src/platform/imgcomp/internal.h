#pragma once
// The parts of the compression library: quantisation, the PNG optimiser and colour management.
#include <cstdint>
#include <memory>
#include <span>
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

// Follows the remapping of the first image, so that its first rows can be used while the rows
// below them are still being dithered.
class RemapWatch {
 public:
  virtual ~RemapWatch() = default;
  // The palette is chosen and `indices` (width x height, which becomes Palette::indices[0]) is
  // about to be filled. False: nothing more is reported.
  virtual bool begin(const std::uint8_t* indices, std::uint32_t width, std::uint32_t height) = 0;
  // Rows [0, rows) are believed to hold their final indices. A hint only: whoever uses it must
  // check those rows against the finished image.
  virtual void rows_final(std::uint32_t rows) = 0;
  // The remapping failed: `indices` is freed once this returns.
  virtual void abandon() = 0;
};

// Quantises 8-bit images (grey, grey+alpha, RGB or RGBA) to one shared palette of at most `max_colors`, aiming at
// `quality` (0..100, as pngquant's maximum quality). `dither` is 0..1.
Result<Palette> quantize(const std::vector<const Image*>& images, int quality, float dither, int max_colors = 256,
                         RemapWatch* watch = nullptr);

struct PngOptions {
  int level = 3;                   // 0..6
  bool zopfli = false;
  std::vector<Bytes> chunks;       // ancillary chunks to write before the image data
  // The colour space of the profile among them: the samples must keep to it (RGB: no grey
  // colour types; grey: no palette).
  imgcodec::IccSpace profile = imgcodec::IccSpace::None;
  // The source PNG, when the image is its pixels unchanged: its own image data is a candidate
  // too, so that the output is never larger than what the source's encoder achieved.
  std::span<const std::uint8_t> source_png;
};
// Lossless: tries the reductions (16 to 8 bits, an opaque alpha dropped, grey, palette, low
// bit depths) that the profile allows and the filter strategies of the level, and keeps the
// smallest (the source's own image data among them, when given).
Result<Bytes> optimize_png(Image image, const PngOptions& options);
// An indexed image, written with the smallest bit depth that holds the palette.
Result<Bytes> write_palette_png(Palette palette, std::uint32_t width, std::uint32_t height,
                                const PngOptions& options);

// write_palette_png for an image being quantised: handed to quantize() as its watch, it deflates
// each piece of the image data as soon as the rows it holds are final. finish() gives the same
// bytes as write_palette_png; where a piece was read too early, or the palette did not allow it,
// that work is done again. Only an image without alpha is streamed (its palette is opaque).
class PalettePngStream final : public RemapWatch {
 public:
  PalettePngStream(PngOptions options, bool opaque_image);
  ~PalettePngStream() override;
  bool begin(const std::uint8_t* indices, std::uint32_t width, std::uint32_t height) override;
  void rows_final(std::uint32_t rows) override;
  void abandon() override;
  Result<Bytes> finish(Palette palette, std::uint32_t width, std::uint32_t height);

 private:
  struct State;
  PngOptions options_;
  bool opaque_;
  std::unique_ptr<State> state_;
};

}  // namespace imgcomp
