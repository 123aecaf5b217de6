// Palette quantisation through libimagequant, loaded on first use.
//
// libimagequant runs its loops on OpenMP threads (libgomp), and libgomp reads its wait policy
// once, in the constructor that runs when the library is loaded. Its default lets idle threads
// spin between the quantiser's many short parallel regions, which on a busy machine (or beside a
// video job) costs more than the threads gain. So the library is not linked: a constructor of
// this file sets OMP_WAIT_POLICY=passive (unless the user set a policy) before main, while the
// process has one thread, and libimagequant, with libgomp behind it, is opened afterwards.
#include <libimagequant.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/imgcodec/dynlib.h"
#include "platform/imgcomp/internal.h"

namespace imgcomp {
namespace {

[[maybe_unused]] const bool passive_wait = [] {
  ::setenv("OMP_WAIT_POLICY", "passive", 0);
  return true;
}();

// The functions we call, from the library opened at first use.
struct Liq {
#define KS_LIQ_FUNCTIONS(X)                                                                              \
  X(liq_attr_create) X(liq_attr_destroy) X(liq_set_max_colors) X(liq_set_quality) X(liq_image_create_rgba) \
  X(liq_image_create_custom) X(liq_image_destroy) X(liq_image_quantize) X(liq_histogram_create)           \
  X(liq_histogram_add_image) X(liq_histogram_quantize) X(liq_histogram_destroy) X(liq_result_destroy)     \
  X(liq_set_dithering_level) X(liq_write_remapped_image) X(liq_get_palette) X(liq_result_set_progress_callback)
  KS_LIQ_FUNCTIONS(KS_DL_MEMBER)
  std::string error;
};

const Liq& liq() {
  return imgcodec::opened_library<Liq>("libimagequant.so.0", "palette quantisation",
                                       [](Liq& lib, void* handle, const char* what) {
                                         KS_LIQ_FUNCTIONS(KS_DL_LOAD)
                                       });
}

struct AttrFree {
  void operator()(liq_attr* a) const { liq().liq_attr_destroy(a); }
};
struct HistFree {
  void operator()(liq_histogram* h) const { liq().liq_histogram_destroy(h); }
};
struct ResultFree {
  void operator()(liq_result* r) const { liq().liq_result_destroy(r); }
};
struct ImageFree {
  void operator()(liq_image* i) const { liq().liq_image_destroy(i); }
};

std::string liq_text(liq_error e) { return fmt::format("palette quantisation failed (libimagequant error {})", static_cast<int>(e)); }

// One pixel as RGBA, from 8-bit grey, grey+alpha, RGB or RGBA.
inline void rgba_at(const std::uint8_t* p, int channels, std::uint8_t out[4]) {
  switch (channels) {
    case 1: out[0] = out[1] = out[2] = p[0]; out[3] = 255; break;
    case 2: out[0] = out[1] = out[2] = p[0]; out[3] = p[1]; break;
    case 3: out[0] = p[0]; out[1] = p[1]; out[2] = p[2]; out[3] = 255; break;
    default: out[0] = p[0]; out[1] = p[1]; out[2] = p[2]; out[3] = p[3]; break;
  }
}

// Rows of an image that is not RGBA, handed to the quantiser as RGBA one row at a time (from
// several threads at once), so that no RGBA copy of the whole image is made.
void rgba_row(liq_color row_out[], int row, int width, void* user) {
  const Image& img = *static_cast<const Image*>(user);
  const std::uint8_t* p = img.row(static_cast<std::uint32_t>(row));
  auto* out = reinterpret_cast<std::uint8_t*>(row_out);
  switch (img.channels()) {
    case 1: for (int x = 0; x < width; ++x, p += 1, out += 4) rgba_at(p, 1, out); break;
    case 2: for (int x = 0; x < width; ++x, p += 2, out += 4) rgba_at(p, 2, out); break;
    default: for (int x = 0; x < width; ++x, p += 3, out += 4) rgba_at(p, 3, out); break;
  }
}

// The images' own colours when there are few enough of them: no loss, and no work for the
// quantiser (whose path for a handful of colours also keeps memory it never frees).
std::optional<Palette> exact_palette(const std::vector<const Image*>& images, int max_colors) {
  std::unordered_map<std::uint32_t, std::uint8_t> index;
  Palette out;
  for (const Image* img : images) {
    // Grown as it goes: most photographs show their seventeenth colour within a few pixels.
    std::size_t count = std::size_t{img->width} * img->height;
    Bytes idx;
    idx.reserve(count);
    const std::uint8_t* p = img->pixels.data();
    int ch = img->channels();
    for (std::size_t i = 0; i < count; ++i, p += ch) {
      std::uint8_t c[4];
      rgba_at(p, ch, c);
      std::uint32_t key = c[3] == 0 ? 0u : (c[0] | (c[1] << 8) | (c[2] << 16) | (std::uint32_t(c[3]) << 24));
      auto it = index.find(key);
      if (it == index.end()) {
        if (static_cast<int>(index.size()) == max_colors) return std::nullopt;
        it = index.emplace(key, static_cast<std::uint8_t>(index.size())).first;
        for (int k = 0; k < 4; ++k) out.rgba.push_back(static_cast<std::uint8_t>(key >> (8 * k)));
      }
      idx.push_back(it->second);
    }
    out.indices.push_back(std::move(idx));
  }
  return out;
}

Bytes palette_rgba(liq_result* result) {
  const liq_palette* pal = liq().liq_get_palette(result);
  Bytes out;
  for (unsigned i = 0; i < pal->count; ++i) {
    out.push_back(pal->entries[i].r);
    out.push_back(pal->entries[i].g);
    out.push_back(pal->entries[i].b);
    out.push_back(pal->entries[i].a);
  }
  return out;
}

// While dithering, the library reports each row as it starts it, spread over the last 80 % of
// its progress scale (the first 20 % go to the undithered pass that finds where to dither); a
// row is final once the next one has started. Read any other way this only makes the watch's
// hints wrong, which it is built to survive.
struct Progress {
  RemapWatch* watch;
  std::uint32_t height;
  std::uint32_t reported = 0;
};

int on_remap_progress(float percent, void* user) {
  auto& p = *static_cast<Progress*>(user);
  double rows = (static_cast<double>(percent) - 20.0) / 80.0 * p.height;
  if (rows >= 1.0) {
    auto final_rows = static_cast<std::uint32_t>(std::min<double>(rows, p.height));
    if (final_rows > p.reported) {
      p.reported = final_rows;
      p.watch->rows_final(final_rows);
    }
  }
  return 1;  // go on
}

}  // namespace

Result<Palette> quantize(const std::vector<const Image*>& images, int quality, float dither, int max_colors,
                         RemapWatch* watch) {
  for (const Image* img : images)
    if (img->depth != 8 || img->model == imgcodec::ColorModel::Cmyk)
      return std::unexpected(std::string("palette quantisation needs 8-bit grey or colour pixels"));
  // At full quality any palette that fits is kept; below it the quantiser may merge colours to
  // save bytes, except for a handful of colours that nothing would gain from merging.
  if (auto exact = exact_palette(images, quality >= 100 ? max_colors : std::min(max_colors, 16)))
    return std::move(*exact);
  const Liq& lib = liq();
  if (!lib.error.empty()) return std::unexpected(lib.error);
  std::unique_ptr<liq_attr, AttrFree> attr(lib.liq_attr_create());
  if (!attr) return std::unexpected(std::string("out of memory"));
  lib.liq_set_max_colors(attr.get(), max_colors);
  lib.liq_set_quality(attr.get(), 0, std::clamp(quality, 0, 100));
  // The library's view of one image. It keeps its own working copies (colours as floats, four
  // times the pixels, and maps of edges and noise) until the image is destroyed, so the frames
  // of an animation are each made once for the histogram and once for the remapping, never all
  // at the same time; they read the same pixels both times.
  auto make = [&](const Image* img) {
    int w = static_cast<int>(img->width), h = static_cast<int>(img->height);
    return std::unique_ptr<liq_image, ImageFree>(
        img->model == imgcodec::ColorModel::Rgba
            ? lib.liq_image_create_rgba(attr.get(), img->pixels.data(), w, h, 0)
            : lib.liq_image_create_custom(attr.get(), rgba_row, const_cast<Image*>(img), w, h, 0));
  };
  std::unique_ptr<liq_image, ImageFree> first = make(images[0]);
  if (!first) return std::unexpected(std::string("palette quantisation: bad image"));
  liq_result* raw = nullptr;
  if (images.size() == 1) {
    // One image: quantised directly, which also lets the library weigh its edges and noise.
    if (liq_error e = lib.liq_image_quantize(first.get(), attr.get(), &raw); e != LIQ_OK) return std::unexpected(liq_text(e));
  } else {
    std::unique_ptr<liq_histogram, HistFree> hist(lib.liq_histogram_create(attr.get()));
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::unique_ptr<liq_image, ImageFree> li = i == 0 ? std::move(first) : make(images[i]);
      if (!li) return std::unexpected(std::string("palette quantisation: bad image"));
      if (liq_error e = lib.liq_histogram_add_image(hist.get(), attr.get(), li.get()); e != LIQ_OK) return std::unexpected(liq_text(e));
    }
    if (liq_error e = lib.liq_histogram_quantize(hist.get(), attr.get(), &raw); e != LIQ_OK) return std::unexpected(liq_text(e));
  }
  std::unique_ptr<liq_result, ResultFree> result(raw);
  lib.liq_set_dithering_level(result.get(), dither);
  Palette out;
  out.indices.reserve(images.size());  // a watched buffer is never left behind by a failed push_back
  bool watched = false;
  try {
    for (std::size_t i = 0; i < images.size(); ++i) {
      Bytes idx(std::size_t{images[i]->width} * images[i]->height);
      Progress progress{watch, images[i]->height};
      watched = i == 0 && watch && watch->begin(idx.data(), images[i]->width, images[i]->height);
      if (watched) lib.liq_result_set_progress_callback(result.get(), on_remap_progress, &progress);
      std::unique_ptr<liq_image, ImageFree> li = i == 0 && first ? std::move(first) : make(images[i]);
      liq_error e = li ? lib.liq_write_remapped_image(result.get(), li.get(), idx.data(), idx.size()) : LIQ_INVALID_POINTER;
      if (watched) lib.liq_result_set_progress_callback(result.get(), nullptr, nullptr);
      if (e != LIQ_OK) {
        if (watched) watch->abandon();
        return std::unexpected(liq_text(e));
      }
      out.indices.push_back(std::move(idx));
    }
    out.rgba = palette_rgba(result.get());
  } catch (...) {
    if (watched) watch->abandon();  // before the indices it reads are freed
    throw;
  }
  return out;
}

}  // namespace imgcomp
