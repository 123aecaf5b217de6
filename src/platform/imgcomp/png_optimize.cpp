// The lossless PNG optimiser: pixel reductions, filter strategies, and deflate by libdeflate
// (or Zopfli). Candidates are compared at a fast level; the winner is compressed at the
// level's full strength.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <libdeflate.h>
#include <zlib.h>
#include <zopfli/zlib_container.h>
#include <zopfli/zopfli.h>

#include "platform/imgcodec/dynlib.h"
#include "platform/imgcodec/threads.h"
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

// Zopfli, opened the first time it is asked for.
#define KS_ZOPFLI_FUNCTIONS(X) X(ZopfliInitOptions) X(ZopfliZlibCompress)
struct Zopfli {
  KS_ZOPFLI_FUNCTIONS(KS_DL_MEMBER)
  std::string error;
};

const Zopfli& zopfli() {
  return imgcodec::opened_library<Zopfli>("libzopfli.so.1", "Zopfli",
                                          [](Zopfli& lib, void* handle, const char* what) {
                                            KS_ZOPFLI_FUNCTIONS(KS_DL_LOAD)
                                          });
}

// Empty when Zopfli is unavailable or fails.
Bytes zopfli_zlib(const Bytes& data) {
  const Zopfli& z = zopfli();
  if (!z.error.empty()) return {};
  ZopfliOptions opts;
  z.ZopfliInitOptions(&opts);
  // Zopfli's cost grows with the input; fewer iterations keep big images bearable.
  opts.numiterations = data.size() > (4u << 20) ? 3 : data.size() > (1u << 20) ? 8 : 15;
  unsigned char* out = nullptr;
  size_t n = 0;
  z.ZopfliZlibCompress(&opts, data.data(), data.size(), &out, &n);
  Bytes result(out, out + n);
  free(out);
  return result;
}

// Why the image data came out empty: Zopfli missing, where it was asked for, or the compressor.
std::string deflate_failure(const PngOptions& options) {
  if (options.zopfli && !zopfli().error.empty()) return zopfli().error;
  return "PNG: deflate failed";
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

constexpr std::size_t kPieceBytes = std::size_t{1} << 16;  // the least worth a thread of its own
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

// How data of a given size is cut: equal pieces, by its size alone.
struct PiecePlan {
  std::size_t count, piece;
  std::size_t begin(std::size_t i) const { return i * piece; }
  std::size_t end(std::size_t i, std::size_t size) const { return std::min(size, (i + 1) * piece); }
};

PiecePlan plan_pieces(std::size_t size) {
  std::size_t count = std::max<std::size_t>(1, std::min(kMaxPieces, (size + kPieceBytes / 2) / kPieceBytes));
  return {count, (size + count - 1) / count};
}

// A compressor kept by one thread for all the pieces it takes: a fresh one costs more in first
// touches of its memory than a small piece costs to compress.
struct Compressor {
  int level;
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c{nullptr, libdeflate_free_compressor};
  libdeflate_compressor* get() {
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    return c.get();
  }
};

// One piece, ready to be followed by the next unless it is the last; empty when it failed.
Bytes compress_piece(Compressor& compressor, std::span<const std::uint8_t> piece, bool last) {
  try {
    libdeflate_compressor* c = compressor.get();
    if (!c) return {};
    Bytes out(libdeflate_deflate_compress_bound(c, piece.size()));
    out.resize(libdeflate_deflate_compress(c, piece.data(), piece.size(), out.data(), out.size()));
    if (out.empty() || (!last && !make_continuable(out))) return {};
    return out;
  } catch (const std::bad_alloc&) {
    return {};  // the caller compresses the whole in one piece
  }
}

// The zlib stream of `data` from its pieces, which are released on the way.
Bytes join_pieces(std::vector<Bytes>& pieces, std::span<const std::uint8_t> data) {
  std::size_t total = 6;
  for (const Bytes& p : pieces) total += p.size();
  Bytes out{0x78, 0xDA};  // deflate, 32 KiB window, best compression
  out.reserve(total);
  for (Bytes& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
    Bytes().swap(p);
  }
  std::uint32_t adler = libdeflate_adler32(1, data.data(), data.size());
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
  return out;
}

using imgcodec::cores;
using imgcodec::run_threads;

// A zlib stream of `data`, as imgcodec::zlib_compress gives, compressed on several threads when
// the data is large enough.
Bytes zlib_compress_parallel(std::span<const std::uint8_t> data, int level) {
  PiecePlan plan = plan_pieces(data.size());
  if (plan.count < 2) return imgcodec::zlib_compress(data, level);
  std::vector<Bytes> pieces(plan.count);
  std::atomic<std::size_t> next{0};
  run_threads(std::min<std::size_t>(plan.count, cores()) - 1, [&] {
    Compressor compressor{level};
    for (std::size_t i; (i = next.fetch_add(1)) < plan.count;) {
      std::size_t at = plan.begin(i);
      pieces[i] = compress_piece(compressor, data.subspan(at, plan.end(i, data.size()) - at), i + 1 == plan.count);
    }
  });
  for (const Bytes& p : pieces)
    if (p.empty()) return imgcodec::zlib_compress(data, level);
  return join_pieces(pieces, data);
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

Image reduce_channels(Image img, bool to_gray) {
  bool sixteen = img.depth == 16;
  if (imgcodec::has_alpha(img.model) && (sixteen ? opaque<std::uint16_t>(img) : opaque<std::uint8_t>(img)))
    img = drop_channels(img, img.model == ColorModel::Rgba ? ColorModel::Rgb : ColorModel::Gray);
  if (to_gray && (img.model == ColorModel::Rgb || img.model == ColorModel::Rgba) &&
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
  std::vector<std::uint32_t> keys;
  keys.reserve(n);  // touched only as far as the colours are counted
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
    keys.push_back(key);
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

// The trials run on as many threads (up to kMaxTrialThreads) as their buffers fit in this: a
// small image's trials are mostly fixed costs, a large one's would multiply its peak memory.
constexpr std::size_t kTrialMemory = std::size_t{32} << 20;
constexpr std::size_t kMaxTrialThreads = 4;

// One trial compression: a candidate with one filter, compressed at the trial level.
struct Trial {
  const Candidate* candidate;
  PngFilter filter;
  std::size_t size = SIZE_MAX;
};

// The trials' compressed sizes, on as many threads as their memory allows. Each thread keeps one
// compressor and one output buffer for all its trials; the buffer is not cleared, so only the
// pages a stream is written to are touched.
void run_trials(std::vector<Trial>& trials, int level) {
  std::size_t largest = 0;
  for (const Trial& t : trials) largest = std::max(largest, t.candidate->rows.size());
  // A thread holds a filtered copy of the rows and the stream compressed from it.
  std::size_t fit = std::max<std::size_t>(1, kTrialMemory / std::max<std::size_t>(1, 2 * largest));
  std::size_t threads = std::min<std::size_t>({trials.size(), cores(), kMaxTrialThreads, fit});
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  run_threads(threads - 1, [&] {
    try {
      std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
          libdeflate_alloc_compressor(level), libdeflate_free_compressor);
      if (!c) throw std::bad_alloc();
      std::unique_ptr<std::uint8_t[]> out;
      std::size_t capacity = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < trials.size();) {
        Trial& t = trials[i];
        Bytes filtered = imgcodec::png_filter(t.candidate->layout, t.candidate->rows, t.filter);
        std::size_t bound = libdeflate_zlib_compress_bound(c.get(), filtered.size());
        if (bound > capacity) {
          out.reset();
          out.reset(new std::uint8_t[bound]);
          capacity = bound;
        }
        std::size_t n = libdeflate_zlib_compress(c.get(), filtered.data(), filtered.size(),
                                                 out.get(), capacity);
        t.size = n ? n : SIZE_MAX;
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
}

Result<Bytes> best_of(std::vector<Candidate> candidates, const PngOptions& options) {
  LevelPlan plan = plan_for(std::clamp(options.level, 0, 6));
  std::vector<Trial> trials;
  for (const Candidate& c : candidates) {
    // Below 8 bits and with palettes the filters rarely help: None and the per-row choice only.
    std::vector<PngFilter> filters = plan.filters;
    if (c.layout.bit_depth < 8 || c.layout.color_type == 3) {
      filters = {PngFilter::None};
      if (options.level >= 1) filters.push_back(PngFilter::MinSum);
    }
    for (PngFilter f : filters) trials.push_back({&c, f});
  }
  if (trials.empty()) return std::unexpected(std::string("PNG: nothing to write"));
  if (trials.size() > 1) run_trials(trials, plan.trial_level);
  // The first of the smallest, as the trials were listed.
  const Trial* best = &trials[0];
  for (const Trial& t : trials)
    if (t.size < best->size) best = &t;
  if (best->size == SIZE_MAX && trials.size() > 1) return std::unexpected(deflate_failure(options));
  Bytes best_filtered =
      imgcodec::png_filter(best->candidate->layout, best->candidate->rows, best->filter);
  PngLayout layout = best->candidate->layout;
  candidates.clear();  // the rows are not needed once filtered
  int final_level = best_filtered.size() > kLargeImageData ? plan.large_final_level : plan.final_level;
  Bytes z = options.zopfli ? zopfli_zlib(best_filtered) : imgcodec::zlib_compress(best_filtered, final_level);
  if (z.empty()) return std::unexpected(deflate_failure(options));
  Bytes().swap(best_filtered);
  return imgcodec::png_assemble(layout, z, options.chunks);
}

Result<Bytes> optimize_image(Image img, const PngOptions& options);

// The source's header, palette, transparency and image data as they are, under `chunks`: the
// same pixels in the source encoder's stream. Empty when the source is not a PNG of whole chunks.
Bytes rewrapped_source(std::span<const std::uint8_t> src, const std::vector<Bytes>& chunks) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (src.size() < 8 || std::memcmp(src.data(), kSignature, 8) != 0) return {};
  Bytes ihdr, plte, trns, idat;
  bool idat_ended = false;
  for (std::size_t at = 8; at + 12 <= src.size();) {
    std::uint32_t len = (std::uint32_t(src[at]) << 24) | (src[at + 1] << 16) | (src[at + 2] << 8) | src[at + 3];
    if (len > src.size() - at - 12) return {};
    const char* type = reinterpret_cast<const char*>(&src[at + 4]);
    auto whole = src.subspan(at, 12 + std::size_t{len});
    Bytes* into = !std::memcmp(type, "IHDR", 4) ? &ihdr
                : !std::memcmp(type, "PLTE", 4) ? &plte
                : !std::memcmp(type, "tRNS", 4) ? &trns
                : !std::memcmp(type, "IDAT", 4) ? &idat
                                                : nullptr;
    if (into == &idat && idat_ended) return {};  // image data must be one run of chunks
    if (!idat.empty() && into != &idat) idat_ended = true;
    if (into) into->insert(into->end(), whole.begin(), whole.end());
    if (!std::memcmp(type, "IEND", 4)) break;
    at += 12 + std::size_t{len};
  }
  if (ihdr.size() != 25 || idat.empty()) return {};
  Bytes out;
  // Appended by copies rather than range inserts, which GCC 12 misreads as out of bounds.
  auto append = [&out](std::span<const std::uint8_t> b) {
    std::size_t at = out.size();
    out.resize(at + b.size());
    if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
  };
  append(kSignature);
  append(ihdr);
  for (const Bytes& c : chunks) append(c);
  append(plte);
  append(trns);
  append(idat);
  imgcodec::append_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace

Result<Bytes> optimize_png(Image img, const PngOptions& options) {
  auto ours = optimize_image(std::move(img), options);
  if (!ours || options.source_png.empty()) return ours;
  Bytes source = rewrapped_source(options.source_png, options.chunks);
  if (!source.empty() && source.size() < ours->size()) return source;
  return ours;
}

namespace {

Result<Bytes> optimize_image(Image img, const PngOptions& options) {
  if (img.model == ColorModel::Cmyk) return std::unexpected(std::string("PNG cannot hold CMYK"));
  img = reduce_channels(reduce_depth(std::move(img)), options.profile != imgcodec::IccSpace::Rgb);
  std::vector<Candidate> candidates;
  if (auto low = low_depth_gray(img)) {
    candidates.push_back(std::move(*low));
  } else {
    Bytes palette, indices;
    bool few_colours = img.depth == 8 && options.profile != imgcodec::IccSpace::Gray &&
                       palette_of(img, palette, indices);
    Candidate direct;
    direct.layout =
        PngLayout{img.width, img.height, img.depth, imgcodec::png_color_type(img.model), {}, {}};
    // At 8 bits the rows are the pixels as they are.
    direct.rows =
        img.depth == 8 ? std::move(img.pixels) : imgcodec::png_pack_rows(img, direct.layout);
    candidates.push_back(std::move(direct));
    if (few_colours)
      candidates.push_back(indexed_candidate(palette, std::move(indices), img.width, img.height));
  }
  img = Image{};
  return best_of(std::move(candidates), options);
}

}  // namespace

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
  if (z.empty()) return std::unexpected(deflate_failure(options));
  Bytes().swap(filtered);
  return imgcodec::png_assemble(c.layout, z, options.chunks);
}

// --- The palette PNG deflated while the quantiser dithers ---
//
// The image data is filter None: each row is a zero byte and the row's indices. It is cut into
// the pieces zlib_compress_parallel would cut, and each piece but the last is compressed on a
// thread of its own as soon as the quantiser reports the rows it holds as final. Only an opaque
// palette of more than 16 colours can use them (its entries keep their order and the indices stay
// bytes); finish() checks every piece read early against the finished indices and compresses
// again what differs, so the output is write_palette_png's whatever the reports were.

struct PalettePngStream::State {
  const std::uint8_t* indices = nullptr;
  std::uint32_t width = 0, height = 0;
  int level = 0;
  std::size_t size = 0;  // of the filtered data
  PiecePlan plan{};
  Bytes filtered;
  std::vector<Bytes> pieces;
  std::vector<char> early;  // compressed before the remapping had finished
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t final_rows = 0;  // guarded by mutex
  bool done = false;             // the remapping has ended: every row is final
  bool abandoned = false;
  std::vector<std::thread> threads;

  // The row that holds the last byte of piece i.
  std::uint32_t last_row(std::size_t i) const {
    return static_cast<std::uint32_t>((plan.end(i, size) - 1) / (std::size_t{width} + 1));
  }

  // The filtered bytes [begin, end) from the indices as they are now.
  void fill(std::size_t begin, std::size_t end) {
    std::size_t stride = std::size_t{width} + 1;
    for (std::size_t at = begin; at < end;) {
      std::size_t row = at / stride, col = at % stride;
      std::size_t stop = std::min(end, (row + 1) * stride);
      if (col == 0) filtered[at++] = 0;
      if (at < stop) {
        std::size_t from = at % stride - 1;
        std::memcpy(&filtered[at], indices + row * width + from, stop - at);
      }
      at = stop;
    }
  }

  bool matches(std::size_t begin, std::size_t end) const {
    std::size_t stride = std::size_t{width} + 1;
    for (std::size_t at = begin; at < end;) {
      std::size_t row = at / stride, col = at % stride;
      std::size_t stop = std::min(end, (row + 1) * stride);
      if (col == 0 && filtered[at++] != 0) return false;
      if (at < stop && std::memcmp(&filtered[at], indices + row * width + (at % stride - 1), stop - at)) return false;
      at = stop;
    }
    return true;
  }

  void compress(Compressor& compressor, std::size_t i) {
    std::size_t begin = plan.begin(i), end = plan.end(i, size);
    fill(begin, end);
    pieces[i] = compress_piece(compressor, std::span<const std::uint8_t>(filtered).subspan(begin, end - begin),
                               i + 1 == plan.count);
  }

  // Takes the pieces in order, each once its last row is reported final. The threads started
  // at the beginning take the last piece too, with a compressor already warm.
  void work() {
    Compressor compressor{level};
    for (std::size_t i; (i = next.fetch_add(1)) < plan.count;) {
      std::uint32_t last = last_row(i);
      bool before_end;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done || abandoned || final_rows > last; });
        if (abandoned) return;
        before_end = !done;
      }
      early[i] = before_end;
      compress(compressor, i);
    }
  }

  void stop_and_join(bool abandon) {
    {
      std::lock_guard lock(mutex);
      (abandon ? abandoned : done) = true;
    }
    changed.notify_all();
    if (!abandon) work();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

PalettePngStream::PalettePngStream(PngOptions options, bool opaque_image)
    : options_(std::move(options)), opaque_(opaque_image) {}

PalettePngStream::~PalettePngStream() {
  if (state_) state_->stop_and_join(true);
}

bool PalettePngStream::begin(const std::uint8_t* indices, std::uint32_t width, std::uint32_t height) {
  // The palette cannot be read before the remapping without fixing it where it stands (the
  // library refines it while it remaps unless it has been handed out): its size is checked at
  // the end. A palette of 16 colours or fewer, written at a lower depth, costs the pieces read.
  if (options_.zopfli || !opaque_ || state_ || width == 0 || height == 0) return false;
  std::size_t size = (std::size_t{width} + 1) * height;
  PiecePlan plan = plan_pieces(size);
  if (plan.count < 2 || cores() < 2) return false;
  auto s = std::make_unique<State>();
  s->indices = indices;
  s->width = width;
  s->height = height;
  s->level = plan_for(std::clamp(options_.level, 0, 6)).large_final_level;
  s->size = size;
  s->plan = plan;
  s->filtered.resize(size);
  s->pieces.resize(plan.count);
  s->early.assign(plan.count, 0);
  // The last piece waits for the end of the remapping; this thread takes it then.
  for (std::size_t t = 0; t + 1 < std::min<std::size_t>(plan.count, cores()); ++t) {
    try {
      s->threads.emplace_back([st = s.get()] { st->work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  state_ = std::move(s);
  return true;
}

void PalettePngStream::rows_final(std::uint32_t rows) {
  if (!state_) return;
  State& s = *state_;
  bool completes_a_piece = false;
  {
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < s.plan.count; ++i) {
      std::uint32_t last_row = s.last_row(i);
      completes_a_piece |= s.final_rows <= last_row && last_row < rows;
    }
    s.final_rows = std::max(s.final_rows, rows);
  }
  if (completes_a_piece) s.changed.notify_all();  // not once a row: the dithering thread would pay for it
}

void PalettePngStream::abandon() {
  if (!state_) return;
  state_->stop_and_join(true);
  state_.reset();
}

Result<Bytes> PalettePngStream::finish(Palette palette, std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<State> s = std::move(state_);
  bool same_image = s && !palette.indices.empty() && palette.indices[0].data() == s->indices &&
                    palette.indices[0].size() == std::size_t{width} * height && s->width == width && s->height == height;
  if (!s || !same_image) {
    if (s) s->stop_and_join(true);
    return write_palette_png(std::move(palette), width, height, options_);
  }
  s->stop_and_join(false);
  // The quantiser may settle its palette while it remaps: it must still be opaque, with the
  // same number of entries.
  std::size_t entries = palette.rgba.size() / 4;
  bool usable = depth_for_palette(entries) == 8;
  for (std::size_t i = 0; usable && i < entries; ++i) usable = palette.rgba[4 * i + 3] == 255;
  if (!usable) return write_palette_png(std::move(palette), width, height, options_);
  Compressor compressor{s->level};
  for (std::size_t i = 0; i < s->plan.count; ++i)
    if (s->early[i] && !s->matches(s->plan.begin(i), s->plan.end(i, s->size))) s->compress(compressor, i);
  Bytes z;
  if (std::all_of(s->pieces.begin(), s->pieces.end(), [](const Bytes& p) { return !p.empty(); })) {
    z = join_pieces(s->pieces, s->filtered);
  } else {
    z = imgcodec::zlib_compress(s->filtered, s->level);
  }
  if (z.empty()) return std::unexpected(std::string("PNG: deflate failed"));
  Bytes().swap(s->filtered);
  PngLayout layout{width, height, 8, 3, {}, {}};
  for (std::size_t i = 0; i < entries; ++i)
    layout.palette_rgb.insert(layout.palette_rgb.end(), palette.rgba.begin() + 4 * i, palette.rgba.begin() + 4 * i + 3);
  return imgcodec::png_assemble(layout, z, options_.chunks);
}

}  // namespace imgcomp
