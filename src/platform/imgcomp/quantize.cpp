#include <libimagequant.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/imgcomp/internal.h"

namespace imgcomp {
namespace {

struct AttrFree {
  void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct HistFree {
  void operator()(liq_histogram* h) const { liq_histogram_destroy(h); }
};
struct ResultFree {
  void operator()(liq_result* r) const { liq_result_destroy(r); }
};
struct ImageFree {
  void operator()(liq_image* i) const { liq_image_destroy(i); }
};

std::string liq_text(liq_error e) { return fmt::format("palette quantisation failed (libimagequant error {})", static_cast<int>(e)); }

}  // namespace

Result<Palette> quantize(const std::vector<const Image*>& images, int quality, float dither, int max_colors) {
  std::unique_ptr<liq_attr, AttrFree> attr(liq_attr_create());
  if (!attr) return std::unexpected(std::string("out of memory"));
  liq_set_max_colors(attr.get(), max_colors);
  liq_set_quality(attr.get(), 0, std::clamp(quality, 0, 100));
  std::unique_ptr<liq_histogram, HistFree> hist(liq_histogram_create(attr.get()));
  std::vector<std::unique_ptr<liq_image, ImageFree>> liq_images;
  for (const Image* img : images) {
    liq_image* li = liq_image_create_rgba(attr.get(), img->pixels.data(), static_cast<int>(img->width),
                                          static_cast<int>(img->height), 0);
    if (!li) return std::unexpected(std::string("palette quantisation: bad image"));
    liq_images.emplace_back(li);
    if (liq_error e = liq_histogram_add_image(hist.get(), attr.get(), li); e != LIQ_OK) return std::unexpected(liq_text(e));
  }
  liq_result* raw = nullptr;
  if (liq_error e = liq_histogram_quantize(hist.get(), attr.get(), &raw); e != LIQ_OK) return std::unexpected(liq_text(e));
  std::unique_ptr<liq_result, ResultFree> result(raw);
  liq_set_dithering_level(result.get(), dither);
  Palette out;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Bytes idx(std::size_t{images[i]->width} * images[i]->height);
    if (liq_error e = liq_write_remapped_image(result.get(), liq_images[i].get(), idx.data(), idx.size()); e != LIQ_OK)
      return std::unexpected(liq_text(e));
    out.indices.push_back(std::move(idx));
  }
  const liq_palette* pal = liq_get_palette(result.get());
  for (unsigned i = 0; i < pal->count; ++i) {
    out.rgba.push_back(pal->entries[i].r);
    out.rgba.push_back(pal->entries[i].g);
    out.rgba.push_back(pal->entries[i].b);
    out.rgba.push_back(pal->entries[i].a);
  }
  return out;
}

}  // namespace imgcomp
