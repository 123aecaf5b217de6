/*
 * Implements the pixel operations on Image values, each of which owns a packed byte buffer: depth
 * reduction, conversion to RGB or RGBA, compositing alpha onto a colour, EXIF orientation and
 * Lanczos-3 resizing. Most operations first bring 16-bit input to 8 bits through at_8bit, which
 * hands back either the input or a reduction held in an Image the caller owns. The resize builds
 * one weight table per axis with contributions. It then passes rows through load_row,
 * resample_row, combine_rows and store_row, in whichever pass order needs the smaller float plane.
 * Both EXIF functions rely on one directory walk, orientation_value_offset, to find the value they
 * read or rewrite.
 */
#include "platform/imgcodec/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace imgcodec {

const char* format_name(Format format) {
  switch (format) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Gif: return "GIF";
    case Format::WebP: return "WebP";
    case Format::Tiff: return "TIFF";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

int channel_count(ColorModel model) {
  switch (model) {
    case ColorModel::Gray: return 1;
    case ColorModel::GrayAlpha: return 2;
    case ColorModel::Rgb: return 3;
    case ColorModel::Rgba: return 4;
    case ColorModel::Cmyk: return 4;
  }
  // Fallback for a value outside the enumerators.
  return 4;
}

bool has_alpha(ColorModel model) { return model == ColorModel::GrayAlpha || model == ColorModel::Rgba; }

Image Image::blank(std::uint32_t width, std::uint32_t height, ColorModel model, int depth) {
  Image img;
  img.width = width;
  img.height = height;
  img.model = model;
  img.depth = depth;
  // The buffer size depends on model and depth, so those fields are set before row_bytes is
  // called; every byte starts at zero.
  img.pixels.assign(img.row_bytes() * height, 0);
  return img;
}

Image to_8bit(const Image& image) {
  if (image.depth == 8) return image;
  Image out = Image::blank(image.width, image.height, image.model, 8);
  // Reads the samples as native uint16 values; out.pixels.size() equals the sample count because
  // out has one byte per sample.
  const auto* src = reinterpret_cast<const std::uint16_t*>(image.pixels.data());
  std::size_t n = out.pixels.size();
  // Rounds to nearest: 65535 gives (65535*255+32767)/65535 = 255, 257 gives 1 and 128 gives 0. The
  // unsigned product stays below 2^24, well within 32 bits.
  for (std::size_t i = 0; i < n; ++i) out.pixels[i] = static_cast<std::uint8_t>((src[i] * 255u + 32767u) / 65535u);
  return out;
}

namespace {

// The image itself when it is at 8 bits, else its 8-bit reduction kept in `reduced`: no copy of
// pixels that need no change.
const Image& at_8bit(const Image& in, Image& reduced) {
  // The result may refer to reduced, so the caller's reduced must outlive every use of the
  // returned reference.
  if (in.depth == 8) return in;
  reduced = to_8bit(in);
  return reduced;
}

Image convert_8bit(const Image& in, bool want_alpha) {
  Image reduced;
  const Image& src = at_8bit(in, reduced);
  ColorModel target = want_alpha ? ColorModel::Rgba : ColorModel::Rgb;
  // An 8-bit image already in the target model comes back as a copy with no per-pixel work.
  if (src.model == target) return src;
  Image out = Image::blank(src.width, src.height, target);
  int sc = src.channels(), dc = out.channels();
  // Widened before multiplying so width*height cannot wrap in 32 bits.
  std::size_t count = std::size_t{src.width} * src.height;
  const std::uint8_t* s = src.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0; i < count; ++i, s += sc, d += dc) {
    // Alpha defaults to opaque for models without an alpha sample.
    std::uint8_t r, g, b, a = 255;
    switch (src.model) {
      case ColorModel::Gray: r = g = b = s[0]; break;
      case ColorModel::GrayAlpha: r = g = b = s[0]; a = s[1]; break;
      case ColorModel::Rgb: r = s[0]; g = s[1]; b = s[2]; break;
      case ColorModel::Rgba: r = s[0]; g = s[1]; b = s[2]; a = s[3]; break;
      case ColorModel::Cmyk:
      default: {
        // Naive conversion, only for previews; the compression library uses the profile.
        unsigned k = 255u - s[3];
        r = static_cast<std::uint8_t>((255u - s[0]) * k / 255u);
        g = static_cast<std::uint8_t>((255u - s[1]) * k / 255u);
        b = static_cast<std::uint8_t>((255u - s[2]) * k / 255u);
        break;
      }
    }
    d[0] = r;
    d[1] = g;
    d[2] = b;
    if (want_alpha) d[3] = a;
  }
  return out;
}

}  // namespace

Image to_rgba(const Image& image) { return convert_8bit(image, true); }
Image to_rgb(const Image& image) {
  // Alpha images are composited on white first, so transparent pixels become white instead of
  // keeping whatever colour they store; flatten yields Gray or Rgb, which convert_8bit then widens
  // to Rgb.
  if (has_alpha(image.model)) return convert_8bit(flatten(image, 255, 255, 255), false);
  return convert_8bit(image, false);
}

Image flatten(const Image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Without alpha the image comes back as a copy at its own depth, 16-bit included.
  if (!has_alpha(image.model)) return image;
  Image reduced;
  const Image& src = at_8bit(image, reduced);
  bool gray = src.model == ColorModel::GrayAlpha;
  // The alpha channel is dropped: GrayAlpha becomes Gray and Rgba becomes Rgb.
  Image out = Image::blank(src.width, src.height, gray ? ColorModel::Gray : ColorModel::Rgb);
  std::size_t count = std::size_t{src.width} * src.height;
  const std::uint8_t* s = src.pixels.data();
  std::uint8_t* d = out.pixels.data();
  // round(v*a/255 + bg*(255-a)/255); the sum stays below 65535, where (x + 1 + (x >> 8)) >> 8
  // is x / 255.
  auto mix = [](unsigned v, unsigned bg, unsigned a) {
    // Example: v = 0, bg = 255, a = 128 gives x = 32385 + 127 = 32512, and (32512 + 1 + 127) >> 8
    // = 127.
    unsigned x = v * a + bg * (255u - a) + 127u;
    return static_cast<std::uint8_t>((x + 1u + (x >> 8)) >> 8);
  };
  if (gray) {
    // The background becomes one luma value with weights 0.299, 0.587 and 0.114; white gives
    // 255000 / 1000 = 255.
    unsigned bg = (r * 299u + g * 587u + b * 114u) / 1000u;
    for (std::size_t i = 0; i < count; ++i) d[i] = mix(s[2 * i], bg, s[2 * i + 1]);
    return out;
  }
  // Most pixels are wholly opaque or wholly clear (every pixel of a GIF is).
  for (std::size_t i = 0; i < count; ++i, s += 4, d += 3) {
    unsigned a = s[3];
    // Both shortcuts yield the bytes mix would give for a = 255 and a = 0, without the arithmetic.
    if (a == 255) {
      std::memcpy(d, s, 3);
    } else if (a == 0) {
      d[0] = r, d[1] = g, d[2] = b;
    } else {
      d[0] = mix(s[0], r, a);
      d[1] = mix(s[1], g, a);
      d[2] = mix(s[2], b, a);
    }
  }
  return out;
}

Image apply_orientation(const Image& image, int orientation) {
  // Orientation 1 and any value outside 2..8 return a copy unchanged.
  if (orientation < 2 || orientation > 8) return image;
  // Orientations 5 to 8 turn the picture by a quarter, so the output's width and height trade
  // places.
  bool swap = orientation >= 5;
  std::uint32_t w = image.width, h = image.height;
  Image out = Image::blank(swap ? h : w, swap ? w : h, image.model, image.depth);
  std::size_t bpp = image.bytes_per_pixel();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t dx = 0, dy = 0;
      switch (orientation) {
        case 2: dx = w - 1 - x; dy = y; break;          // mirrored
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;  // 180
        case 4: dx = x; dy = h - 1 - y; break;          // flipped
        case 5: dx = y; dy = x; break;                  // transposed
        // Example: a 4x2 image gives a 2x4 output, and source pixel (0,0) lands at (1,0), the new
        // top-right corner.
        case 6: dx = h - 1 - y; dy = x; break;          // 90 clockwise
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;  // transverse
        case 8: dx = y; dy = w - 1 - x; break;          // 90 counter-clockwise
      }
      // Whole pixels of bpp bytes are copied, so this works for every model and for 16-bit
      // samples.
      std::memcpy(out.row(dy) + dx * bpp, src + x * bpp, bpp);
    }
  }
  return out;
}

// --- Lanczos-3 ---

namespace {

double sinc(double x) {
  // Avoids 0/0 at the centre, where the limit is 1.
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}
double lanczos3(double x) {
  // The window is zero outside the open interval (-3, 3).
  if (x <= -3.0 || x >= 3.0) return 0.0;
  return sinc(x) * sinc(x / 3.0);
}

// For each output position, the first source index and the normalised weights.
struct Contrib {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // count_max per output
  // Weight slots reserved per output position; count says how many of them are in use.
  int stride = 0;
};

Contrib contributions(std::uint32_t in_size, std::uint32_t out_size) {
  Contrib c;
  double scale = static_cast<double>(out_size) / in_size;
  // When shrinking, the filter is stretched by 1/scale so that each output averages all the source
  // pixels it covers. Example: 1000 to 250 gives scale 0.25, support 12, filter_scale 0.25 and
  // stride 25.
  double support = scale < 1.0 ? 3.0 / scale : 3.0;
  double filter_scale = scale < 1.0 ? scale : 1.0;
  c.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.start.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(static_cast<std::size_t>(c.stride) * out_size, 0.0f);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    // Centres are taken at pixel middles. In that example output 0 maps to source position 0.5 /
    // 0.25 = 2, so lo clamps to 0 and hi is 14, giving 15 taps.
    double center = (i + 0.5) / scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(static_cast<int>(in_size) - 1, static_cast<int>(std::ceil(center + support)));
    // The window can cover one index more than stride; capping n keeps the weights inside this
    // position's slots.
    int n = std::min(hi - lo + 1, c.stride);
    double sum = 0.0;
    float* w = &c.weights[static_cast<std::size_t>(i) * c.stride];
    for (int k = 0; k < n; ++k) {
      double v = lanczos3((lo + k + 0.5 - center) * filter_scale);
      w[k] = static_cast<float>(v);
      sum += v;
    }
    // Normalising makes the weights add up to 1, so a flat region keeps its value even where the
    // window is cut at an edge; a zero sum leaves the raw weights.
    if (sum != 0.0)
      for (int k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
    c.start[i] = lo;
    c.count[i] = n;
  }
  return c;
}

}  // namespace

namespace {

// One source row as floats, colour premultiplied by alpha.
void load_row(const Image& src, std::uint32_t y, float* out, bool alpha) {
  // Alpha is the last channel of GrayAlpha and Rgba, so ch - 1 is its index.
  const int ch = src.channels(), ai = ch - 1;
  const std::uint8_t* s = src.row(y);
  for (std::uint32_t x = 0; x < src.width; ++x, s += ch, out += ch) {
    float a = alpha ? s[ai] / 255.0f : 1.0f;
    // Each colour sample becomes value times the alpha fraction, while alpha itself stays in
    // 0..255.
    for (int k = 0; k < ch; ++k) out[k] = (alpha && k != ai) ? s[k] * a : s[k];
  }
}

void resample_row(const float* row, float* out, const Contrib& hx, std::uint32_t width, int ch) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = &hx.weights[static_cast<std::size_t>(x) * hx.stride];
    const float* s = row + static_cast<std::size_t>(hx.start[x]) * ch;
    float acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < hx.count[x]; ++k)
      for (int c = 0; c < ch; ++c) acc[c] += w[k] * s[k * ch + c];
    for (int c = 0; c < ch; ++c) out[x * ch + c] = acc[c];
  }
}

// Rows of floats are combined with the vertical weights of output row y.
template <typename RowAt>
void combine_rows(const Contrib& vy, std::uint32_t y, std::size_t n, float* acc, RowAt row_at) {
  std::fill(acc, acc + n, 0.0f);
  const float* w = &vy.weights[static_cast<std::size_t>(y) * vy.stride];
  for (int k = 0; k < vy.count[y]; ++k) {
    // Each row pointer is read in full before the next row_at call, which lets the vertical-first
    // lambda reuse one buffer.
    const float* s = row_at(static_cast<std::uint32_t>(vy.start[y] + k));
    float wk = w[k];
    for (std::size_t i = 0; i < n; ++i) acc[i] += wk * s[i];
  }
}

void store_row(const float* px, std::uint8_t* d, std::uint32_t width, int ch, bool alpha) {
  const int ai = ch - 1;
  for (std::uint32_t x = 0; x < width; ++x, px += ch, d += ch) {
    // The negative lobes of the Lanczos filter can push alpha outside 0..255, so it is clamped
    // before the colour is divided by it.
    float a = alpha ? std::clamp(px[ai], 0.0f, 255.0f) : 255.0f;
    for (int c = 0; c < ch; ++c) {
      float v = px[c];
      // Undoes the premultiply of load_row: a stored 50 at alpha 127.5 becomes 100. Fully
      // transparent pixels get colour 0.
      if (alpha && c != ai) v = a > 0.0f ? v / (a / 255.0f) : 0.0f;
      if (alpha && c == ai) v = a;
      d[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
    }
  }
}

// The floats of the intermediate plane: horizontal pass first keeps width x source height,
// vertical first keeps source width x height. The smaller one is used.
std::uint64_t plane_floats(std::uint64_t in_w, std::uint64_t in_h, std::uint64_t w, std::uint64_t h, bool& vertical_first) {
  // Example: 4000x1000 to 100x500 keeps 100*1000 = 100000 floats horizontal-first against 4000*500
  // = 2000000 vertical-first, so the horizontal pass runs first. On a tie the horizontal pass also
  // runs first.
  std::uint64_t horizontal = w * in_h, vertical = in_w * h;
  vertical_first = vertical < horizontal;
  return std::min(horizontal, vertical);
}

}  // namespace

std::uint64_t resize_memory(const Image& image, std::uint32_t width, std::uint32_t height) {
  bool vertical_first;
  std::uint64_t ch = static_cast<std::uint64_t>(image.channels());
  // The float plane's bytes plus the 8-bit output at one byte per sample; the source and the
  // weight tables are not counted.
  return plane_floats(image.width, image.height, width, height, vertical_first) * ch * sizeof(float) +
         std::uint64_t{width} * height * ch;
}

Image resize_lanczos3(const Image& input, std::uint32_t width, std::uint32_t height) {
  Image reduced;
  const Image& src = at_8bit(input, reduced);
  // A zero target size or an empty source returns the 8-bit image unchanged.
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0) return src;
  if (resize_memory(src, width, height) > kMaxImageBytes) return src;
  const int ch = src.channels();
  const bool alpha = has_alpha(src.model);
  Contrib hx = contributions(src.width, width);
  Contrib vy = contributions(src.height, height);
  Image dst = Image::blank(width, height, src.model);
  bool vertical_first;
  std::size_t floats = plane_floats(src.width, src.height, width, height, vertical_first) * ch;
  std::vector<float> mid(floats);
  // Serves both as the loaded source row (src.width pixels) and as an output row (width pixels),
  // so it is sized for the larger.
  std::vector<float> row(static_cast<std::size_t>(std::max(src.width, width)) * ch);
  if (!vertical_first) {
    std::size_t mid_row = static_cast<std::size_t>(width) * ch;
    for (std::uint32_t y = 0; y < src.height; ++y) {
      load_row(src, y, row.data(), alpha);
      // mid receives src.height rows of width pixels, already filtered horizontally.
      resample_row(row.data(), &mid[y * mid_row], hx, width, ch);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      combine_rows(vy, y, mid_row, row.data(), [&](std::uint32_t r) { return &mid[r * mid_row]; });
      store_row(row.data(), dst.row(y), width, ch, alpha);
    }
  } else {
    // Each output row gathers its source rows, converted again for every row that uses them.
    std::size_t src_row = static_cast<std::size_t>(src.width) * ch;
    std::vector<float> loaded(src_row);
    // mid receives height rows of src.width pixels, already filtered vertically.
    for (std::uint32_t y = 0; y < height; ++y)
      combine_rows(vy, y, src_row, &mid[y * src_row], [&](std::uint32_t r) {
        load_row(src, r, loaded.data(), alpha);
        return loaded.data();
      });
    for (std::uint32_t y = 0; y < height; ++y) {
      resample_row(&mid[y * src_row], row.data(), hx, width, ch);
      store_row(row.data(), dst.row(y), width, ch, alpha);
    }
  }
  return dst;
}

// --- EXIF orientation ---

namespace {

// Reads 16- and 32-bit values in the byte order le selects; u16 and u32 do no bounds checking, so
// callers check ranges with ok first.
struct Tiff {
  std::span<const std::uint8_t> b;
  bool le = true;
  // Written as n <= size - off so that off + n cannot overflow.
  bool ok(std::size_t off, std::size_t n) const { return off <= b.size() && n <= b.size() - off; }
  std::uint32_t u16(std::size_t o) const {
    return le ? b[o] | (b[o + 1] << 8) : (b[o] << 8) | b[o + 1];
  }
  std::uint32_t u32(std::size_t o) const {
    return le ? b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (std::uint32_t(b[o + 3]) << 24)
              : (std::uint32_t(b[o]) << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3];
  }
};

// Offset of the orientation entry's value in the block, or 0.
std::size_t orientation_value_offset(std::span<const std::uint8_t> exif) {
  Tiff t{exif};
  // The 8-byte TIFF header holds the byte-order mark, the value 42 and the offset of the first
  // directory.
  if (!t.ok(0, 8)) return 0;
  if (exif[0] == 'I' && exif[1] == 'I') t.le = true;
  else if (exif[0] == 'M' && exif[1] == 'M') t.le = false;
  else return 0;
  if (t.u16(2) != 42) return 0;
  std::size_t ifd = t.u32(4);
  if (!t.ok(ifd, 2)) return 0;
  std::uint32_t n = t.u16(ifd);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A directory is a 2-byte entry count followed by 12-byte entries.
    std::size_t e = ifd + 2 + 12 * std::size_t{i};
    if (!t.ok(e, 12)) return 0;
    // Tag 0x0112 is Orientation and type 3 is SHORT; the value sits in the first two bytes of the
    // entry's value field, at e + 8. Any result is at least 10, so 0 can mean not found.
    if (t.u16(e) == 0x0112 && t.u16(e + 2) == 3) return e + 8;
  }
  return 0;
}

}  // namespace

int exif_orientation(std::span<const std::uint8_t> exif) {
  std::size_t off = orientation_value_offset(exif);
  if (off == 0) return 1;
  // A non-zero offset means the header passed its checks, so exif[0] is 'I' or 'M' and picks the
  // same byte order as before.
  Tiff t{exif, exif[0] == 'I'};
  int v = static_cast<int>(t.u16(off));
  // Values outside 1..8 count as 1.
  return v >= 1 && v <= 8 ? v : 1;
}

std::vector<std::uint8_t> exif_with_orientation_reset(std::span<const std::uint8_t> exif) {
  // The copy is returned unchanged when no orientation entry is found.
  std::vector<std::uint8_t> out(exif.begin(), exif.end());
  std::size_t off = orientation_value_offset(exif);
  if (off != 0) {
    bool le = exif[0] == 'I';
    // Writes the 16-bit value 1 in the block's byte order: bytes 01 00 for little-endian, 00 01
    // for big-endian.
    out[off] = le ? 1 : 0;
    out[off + 1] = le ? 0 : 1;
  }
  return out;
}

}  // namespace imgcodec
