// The lossless PNG optimiser: pixel reductions, filter strategies, and deflate by libdeflate
// (or Zopfli). Candidates are compared at a fast level; the winner is compressed at the
// level's full strength.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <libdeflate.h>
#include <zlib.h>
#include <zopfli/zlib_container.h>
#include <zopfli/zopfli.h>

#include "platform/imgcomp/internal.h"

namespace imgcomp {
namespace {

using imgcodec::ColorModel;
using imgcodec::PngFilter;
using imgcodec::PngLayout;

struct Candidate {
  PngLayout layout;
  Bytes rows;  // packed, unfiltered
};

struct LevelPlan {
  std::vector<PngFilter> filters;
  int trial_level;
  int final_level;
  int large_final_level;  // above kLargeImageData bytes
};

// libdeflate's levels 11 and 12 take about half as long again as 10 for a tenth of a percent:
// worth it for small images, not for photographs.
constexpr std::size_t kLargeImageData = std::size_t{1} << 18;

LevelPlan plan_for(int level) {
  using F = PngFilter;
  switch (level) {
    case 0: return {{F::MinSum}, 6, 6, 6};
    case 1: return {{F::None, F::MinSum}, 5, 9, 9};
    case 2: return {{F::None, F::MinSum, F::Paeth}, 5, 11, 10};
    case 3: return {{F::None, F::Sub, F::Up, F::Paeth, F::MinSum}, 5, 12, 10};
    case 4: return {{F::None, F::Sub, F::Up, F::Average, F::Paeth, F::MinSum}, 8, 12, 12};
    case 5: return {{F::None, F::Sub, F::Up, F::Average, F::Paeth, F::MinSum}, 10, 12, 12};
    default: return {{F::None, F::Sub, F::Up, F::Average, F::Paeth, F::MinSum}, 12, 12, 12};
  }
}

Bytes zopfli_zlib(const Bytes& data) {
  ZopfliOptions opts;
  ZopfliInitOptions(&opts);
  // Zopfli's cost grows with the input; fewer iterations keep big images bearable.
  opts.numiterations = data.size() > (4u << 20) ? 3 : data.size() > (1u << 20) ? 8 : 15;
  unsigned char* out = nullptr;
  size_t n = 0;
  ZopfliZlibCompress(&opts, data.data(), data.size(), &out, &n);
  Bytes result(out, out + n);
  free(out);
  return result;
}

// --- Deflate on several threads ---
//
// The data is cut into pieces that libdeflate compresses independently, one per thread; the
// pieces are then joined into one deflate stream. Each piece but the last ends with a block that
// is marked final: that bit is cleared (zlib's inflate, stopping at every block boundary, says
// where the last block starts and how many bits of the last byte are unused), and an empty
// stored block (what a sync flush writes) brings the piece to a byte boundary. A piece cannot
// refer back into the one before it, which costs a few tenths of a percent for pieces of a
// megabyte or more. The cut depends on the data's size only, so the output is the same on any
// number of threads.

constexpr std::size_t kPieceBytes = std::size_t{1} << 17;  // the least worth a thread of its own
constexpr std::size_t kMaxPieces = 4;

// Clears the final-block bit of a raw deflate stream and pads it to a byte boundary with an
// empty stored block, so that another stream can follow it. False when it is not one whole stream.
bool make_continuable(Bytes& stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::array<std::uint8_t, 1 << 16> sink;
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  std::size_t last_header_bit = 0;  // where the header of the block being read starts
  int unused_bits = -1;             // of the last byte, once the final block has ended
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    ret = inflate(&z, Z_BLOCK);
    bool at_boundary = (z.data_type & 128) != 0, final_block = (z.data_type & 64) != 0;
    std::size_t used = static_cast<std::size_t>(z.next_in - stream.data());
    if (at_boundary && !final_block) last_header_bit = used * 8 - (z.data_type & 7);
    if (at_boundary && final_block) unused_bits = z.data_type & 7;
  }
  bool whole = ret == Z_STREAM_END && z.avail_in == 0 && unused_bits >= 0;
  inflateEnd(&z);
  if (!whole) return false;
  stream[last_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (last_header_bit % 8)));
  if (unused_bits > 0) stream.back() &= static_cast<std::uint8_t>((1u << (8 - unused_bits)) - 1);
  // The stored block's three header bits (all zero) fit in the unused bits, or take a byte.
  if (unused_bits < 3) stream.push_back(0);
  stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
  return true;
}

Bytes deflate_raw(std::span<const std::uint8_t> data, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!c) return {};
  Bytes out(libdeflate_deflate_compress_bound(c.get(), data.size()));
  out.resize(libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
  return out;
}

// A zlib stream of `data`, as imgcodec::zlib_compress gives, compressed on several threads when
// the data is large enough.
Bytes zlib_compress_parallel(std::span<const std::uint8_t> data, int level) {
  std::size_t count = std::min(kMaxPieces, (data.size() + kPieceBytes / 2) / kPieceBytes);
  if (count < 2) return imgcodec::zlib_compress(data, level);
  std::size_t piece = (data.size() + count - 1) / count;
  std::vector<Bytes> pieces(count);
  std::vector<char> ok(count, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        std::size_t at = i * piece;
        pieces[i] = deflate_raw(data.subspan(at, std::min(piece, data.size() - at)), level);
        ok[i] = !pieces[i].empty() && (i + 1 == count || make_continuable(pieces[i]));
      } catch (const std::bad_alloc&) {
        ok[i] = 0;  // the whole is compressed again in one piece below
      }
    }
  };
  std::vector<std::thread> threads;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t t = 1; t < std::min<std::size_t>(count, cores); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started, and this one, do the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return imgcodec::zlib_compress(data, level);
  std::size_t total = 6;
  for (const Bytes& p : pieces) total += p.size();
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), {0x78, 0xDA});  // deflate, 32 KiB window, best compression
  for (Bytes& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
    Bytes().swap(p);
  }
  std::uint32_t adler = libdeflate_adler32(1, data.data(), data.size());
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
  return out;
}

// Packs indices (one byte each) at a bit depth below 8.
Bytes pack_bits(const Bytes& values, std::uint32_t width, std::uint32_t height, int depth) {
  std::size_t rb = (std::size_t{width} * depth + 7) / 8;
  Bytes rows(rb * height, 0);
  int per = 8 / depth;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t v = values[std::size_t{y} * width + x];
      rows[rb * y + x / per] |= static_cast<std::uint8_t>(v << (8 - depth * (1 + x % per)));
    }
  return rows;
}

int depth_for_palette(std::size_t entries) { return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8; }

Candidate indexed_candidate(const Bytes& palette_rgba, Bytes indices, std::uint32_t w, std::uint32_t h) {
  Candidate c;
  std::size_t n = palette_rgba.size() / 4;
  c.layout.width = w;
  c.layout.height = h;
  c.layout.color_type = 3;
  c.layout.bit_depth = depth_for_palette(n);
  std::size_t last_translucent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c.layout.palette_rgb.push_back(palette_rgba[4 * i]);
    c.layout.palette_rgb.push_back(palette_rgba[4 * i + 1]);
    c.layout.palette_rgb.push_back(palette_rgba[4 * i + 2]);
    if (palette_rgba[4 * i + 3] != 255) last_translucent = i + 1;
  }
  for (std::size_t i = 0; i < last_translucent; ++i) c.layout.trns.push_back(palette_rgba[4 * i + 3]);
  c.rows = c.layout.bit_depth == 8 ? std::move(indices) : pack_bits(indices, w, h, c.layout.bit_depth);
  return c;
}

// The image at 8 bits when no 16-bit sample needs its low byte.
Image reduce_depth(Image img) {
  if (img.depth != 16) return img;
  const auto* s = reinterpret_cast<const std::uint16_t*>(img.pixels.data());
  std::size_t n = img.pixels.size() / 2;
  for (std::size_t i = 0; i < n; ++i)
    if ((s[i] >> 8) != (s[i] & 0xFF)) return img;
  return imgcodec::to_8bit(img);
}

template <typename T>
bool opaque(const Image& img) {
  const T* s = reinterpret_cast<const T*>(img.pixels.data());
  int ch = img.channels();
  T max = static_cast<T>(~T{0});
  std::size_t n = std::size_t{img.width} * img.height;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i * ch + ch - 1] != max) return false;
  return true;
}

template <typename T>
bool all_gray(const Image& img) {
  const T* s = reinterpret_cast<const T*>(img.pixels.data());
  int ch = img.channels();
  std::size_t n = std::size_t{img.width} * img.height;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i * ch] != s[i * ch + 1] || s[i * ch] != s[i * ch + 2]) return false;
  return true;
}

Image drop_channels(const Image& img, ColorModel model) {
  // Keeps channel 0 (and alpha) for grey; the first three for RGB.
  Image out = Image::blank(img.width, img.height, model, img.depth);
  int sc = img.channels(), dc = out.channels();
  std::size_t bps = static_cast<std::size_t>(img.depth / 8);
  std::size_t n = std::size_t{img.width} * img.height;
  bool src_alpha = imgcodec::has_alpha(img.model), dst_alpha = imgcodec::has_alpha(model);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &img.pixels[i * sc * bps];
    std::uint8_t* d = &out.pixels[i * dc * bps];
    int colour = dc - (dst_alpha ? 1 : 0);
    std::memcpy(d, s, colour * bps);
    if (dst_alpha && src_alpha) std::memcpy(d + colour * bps, s + (sc - 1) * bps, bps);
  }
  return out;
}

Image reduce_channels(Image img) {
  bool sixteen = img.depth == 16;
  if (imgcodec::has_alpha(img.model) && (sixteen ? opaque<std::uint16_t>(img) : opaque<std::uint8_t>(img)))
    img = drop_channels(img, img.model == ColorModel::Rgba ? ColorModel::Rgb : ColorModel::Gray);
  if ((img.model == ColorModel::Rgb || img.model == ColorModel::Rgba) &&
      (sixteen ? all_gray<std::uint16_t>(img) : all_gray<std::uint8_t>(img)))
    img = drop_channels(img, img.model == ColorModel::Rgba ? ColorModel::GrayAlpha : ColorModel::Gray);
  return img;
}

// Distinct RGBA colours of an 8-bit image, when there are at most 256.
bool palette_of(const Image& img, Bytes& palette_rgba, Bytes& indices) {
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  std::vector<std::uint32_t> colours;
  int ch = img.channels();
  std::size_t n = std::size_t{img.width} * img.height;
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &img.pixels[i * ch];
    std::uint32_t r, g, b, a = 255;
    switch (img.model) {
      case ColorModel::Gray: r = g = b = s[0]; break;
      case ColorModel::GrayAlpha: r = g = b = s[0]; a = s[1]; break;
      case ColorModel::Rgb: r = s[0]; g = s[1]; b = s[2]; break;
      default: r = s[0]; g = s[1]; b = s[2]; a = s[3]; break;
    }
    std::uint32_t key = r | (g << 8) | (b << 16) | (a << 24);
    keys[i] = key;
    if (seen.find(key) == seen.end()) {
      if (colours.size() == 256) return false;
      seen.emplace(key, 0);
      colours.push_back(key);
    }
  }
  // Translucent entries first keeps tRNS short; then by brightness, which helps the filters.
  std::sort(colours.begin(), colours.end(), [](std::uint32_t x, std::uint32_t y) {
    bool xa = (x >> 24) != 255, ya = (y >> 24) != 255;
    if (xa != ya) return xa;
    auto lum = [](std::uint32_t c) { return (c & 0xFF) * 299 + ((c >> 8) & 0xFF) * 587 + ((c >> 16) & 0xFF) * 114; };
    return lum(x) != lum(y) ? lum(x) < lum(y) : x < y;
  });
  for (std::size_t i = 0; i < colours.size(); ++i) {
    seen[colours[i]] = static_cast<std::uint8_t>(i);
    for (int k = 0; k < 4; ++k) palette_rgba.push_back(static_cast<std::uint8_t>(colours[i] >> (8 * k)));
  }
  indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) indices[i] = seen[keys[i]];
  return true;
}

// Grey at 8 bits whose values all fit a lower depth (multiples of 255 / (2^d - 1)).
std::optional<Candidate> low_depth_gray(const Image& img) {
  if (img.model != ColorModel::Gray || img.depth != 8) return std::nullopt;
  for (int depth : {1, 2, 4}) {
    int step = 255 / ((1 << depth) - 1);
    bool fits = std::all_of(img.pixels.begin(), img.pixels.end(), [&](std::uint8_t v) { return v % step == 0; });
    if (!fits) continue;
    Bytes values(img.pixels.size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(img.pixels[i] / step);
    Candidate c;
    c.layout = PngLayout{img.width, img.height, depth, 0, {}, {}};
    c.rows = pack_bits(values, img.width, img.height, depth);
    return c;
  }
  return std::nullopt;
}

Result<Bytes> best_of(const std::vector<Candidate>& candidates, const PngOptions& options) {
  LevelPlan plan = plan_for(std::clamp(options.level, 0, 6));
  const Candidate* best = nullptr;
  Bytes best_filtered;
  std::size_t best_size = SIZE_MAX;
  bool single = candidates.size() == 1 && plan.filters.size() == 1;
  for (const Candidate& c : candidates) {
    // Below 8 bits and with palettes the filters rarely help: None and the per-row choice only.
    std::vector<PngFilter> filters = plan.filters;
    if (c.layout.bit_depth < 8 || c.layout.color_type == 3) {
      filters = {PngFilter::None};
      if (options.level >= 1) filters.push_back(PngFilter::MinSum);
    }
    for (PngFilter f : filters) {
      Bytes filtered = imgcodec::png_filter(c.layout, c.rows, f);
      std::size_t size = single ? 0 : imgcodec::zlib_compress(filtered, plan.trial_level).size();
      if (size < best_size) {
        best_size = size;
        best = &c;
        best_filtered = std::move(filtered);
      }
    }
  }
  if (!best) return std::unexpected(std::string("PNG: nothing to write"));
  int final_level = best_filtered.size() > kLargeImageData ? plan.large_final_level : plan.final_level;
  Bytes z = options.zopfli ? zopfli_zlib(best_filtered) : imgcodec::zlib_compress(best_filtered, final_level);
  if (z.empty()) return std::unexpected(std::string("PNG: deflate failed"));
  return imgcodec::png_assemble(best->layout, z, options.chunks);
}

}  // namespace

Result<Bytes> optimize_png(Image img, const PngOptions& options) {
  if (img.model == ColorModel::Cmyk) return std::unexpected(std::string("PNG cannot hold CMYK"));
  img = reduce_channels(reduce_depth(std::move(img)));
  std::vector<Candidate> candidates;
  Candidate direct;
  direct.layout = PngLayout{img.width, img.height, img.depth, imgcodec::png_color_type(img.model), {}, {}};
  direct.rows = imgcodec::png_pack_rows(img, direct.layout);
  if (auto low = low_depth_gray(img)) {
    candidates.push_back(std::move(*low));
  } else {
    candidates.push_back(std::move(direct));
    Bytes palette, indices;
    if (img.depth == 8 && palette_of(img, palette, indices))
      candidates.push_back(indexed_candidate(palette, std::move(indices), img.width, img.height));
  }
  return best_of(candidates, options);
}

Result<Bytes> write_palette_png(Palette palette, std::uint32_t width, std::uint32_t height,
                                const PngOptions& options) {
  if (palette.indices.empty()) return std::unexpected(std::string("PNG: no pixels"));
  // Translucent entries first, so that tRNS stays short.
  std::size_t n = palette.rgba.size() / 4;
  std::vector<std::uint8_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) {
    return (palette.rgba[4 * a + 3] != 255) > (palette.rgba[4 * b + 3] != 255);
  });
  std::array<std::uint8_t, 256> remap{};
  Bytes rgba;
  for (std::size_t i = 0; i < n; ++i) {
    remap[order[i]] = static_cast<std::uint8_t>(i);
    rgba.insert(rgba.end(), palette.rgba.begin() + 4 * order[i], palette.rgba.begin() + 4 * order[i] + 4);
  }
  Bytes indices = std::move(palette.indices[0]);
  for (auto& v : indices) v = remap[v];
  Candidate c = indexed_candidate(rgba, std::move(indices), width, height);
  // The quantiser's indices follow no order that a filter could predict: filter None beat the
  // per-row choice on every image tried (photos, drawings, gradients, transparency, 1 to 8 bits),
  // so there is nothing to try first.
  Bytes filtered = imgcodec::png_filter(c.layout, c.rows, PngFilter::None);
  Bytes().swap(c.rows);
  // The level for large images at every size: on a palette's indices the slowest levels gain a
  // tenth of a percent at best, and on very repetitive rows (a mostly empty first frame of an
  // animation) they take four times as long for a larger stream.
  LevelPlan plan = plan_for(std::clamp(options.level, 0, 6));
  int level = plan.large_final_level;
  Bytes z = options.zopfli ? zopfli_zlib(filtered) : zlib_compress_parallel(filtered, level);
  if (z.empty()) return std::unexpected(std::string("PNG: deflate failed"));
  Bytes().swap(filtered);
  return imgcodec::png_assemble(c.layout, z, options.chunks);
}

}  // namespace imgcomp
