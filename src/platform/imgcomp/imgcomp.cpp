#include "platform/imgcomp/imgcomp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/imgcomp/internal.h"

namespace imgcomp {

std::string CompressionError::display() const { return fmt::format("{} [{}]", message, code); }

namespace {

using imgcodec::ColorModel;
using imgcodec::Format;
using imgcodec::Picture;

using Outcome = std::expected<void, CompressionError>;

std::unexpected<CompressionError> fail(ErrorCode code, std::string message) {
  return std::unexpected(CompressionError{std::move(message), code});
}

std::optional<CompressionError> check(const CompressionParameters& p) {
  auto bad = [](std::string m) { return CompressionError{std::move(m), kInvalidParameters}; };
  if (p.jpeg_quality > 100) return bad(fmt::format("jpeg_quality {} is above 100", p.jpeg_quality));
  if (p.png_quality > 100) return bad(fmt::format("png_quality {} is above 100", p.png_quality));
  if (p.webp_quality > 100) return bad(fmt::format("webp_quality {} is above 100", p.webp_quality));
  if (p.gif_quality < 1 || p.gif_quality > 100) return bad(fmt::format("gif_quality {} is outside 1..100", p.gif_quality));
  if (p.png_optimization_level > 6)
    return bad(fmt::format("png_optimization_level {} is above 6", p.png_optimization_level));
  return std::nullopt;
}

// Whether the output may carry the source's EXIF, and whether the pixels must be turned
// upright first. Dropping EXIF without turning the pixels would show photos sideways.
struct Orientation {
  bool rotate_pixels;
  imgcodec::Bytes exif;  // to write (orientation reset when the pixels were turned)
};

Orientation plan_orientation(const imgcodec::Metadata& meta, const CompressionParameters& p) {
  Orientation o{meta.orientation != 1, {}};
  if (p.keep_metadata && !meta.exif.empty())
    o.exif = o.rotate_pixels ? imgcodec::exif_with_orientation_reset(meta.exif) : meta.exif;
  return o;
}

Orientation plan_orientation(const Picture& pic, const CompressionParameters& p) {
  return plan_orientation(pic.meta, p);
}

// The record's own resize (0 keeps that side). Takes the image to hand it back untouched
// without a copy when there is nothing to do.
Image resized(Image img, const CompressionParameters& p) {
  if (p.resize_width == 0 && p.resize_height == 0) return img;
  std::uint32_t w = p.resize_width ? p.resize_width : img.width;
  std::uint32_t h = p.resize_height ? p.resize_height : img.height;
  if (w == img.width && h == img.height) return img;
  if (std::uint64_t{w} * h > imgcodec::kMaxPixels) return img;
  if (img.model == ColorModel::Cmyk) {
    // Resample CMYK as four plain channels.
    Image as_rgba = img;
    as_rgba.model = ColorModel::Rgba;
    Image out = imgcodec::resize_lanczos3(as_rgba, w, h);
    out.model = ColorModel::Cmyk;
    return out;
  }
  return imgcodec::resize_lanczos3(img, w, h);
}

// The frames ready for a target without CMYK: CMYK turned into RGB through the profile (the
// profile then no longer describes the pixels), the orientation applied. The frames are moved
// out of the picture.
struct Prepared {
  std::vector<imgcodec::Frame> frames;
  imgcodec::Bytes icc;
  imgcodec::Bytes exif;
};

Prepared prepare(Picture& pic, const CompressionParameters& p, bool all_frames) {
  Prepared out;
  Orientation o = plan_orientation(pic, p);
  out.exif = o.exif;
  out.icc = pic.meta.icc;
  std::size_t count = all_frames ? pic.frames.size() : 1;
  for (std::size_t i = 0; i < count; ++i) {
    imgcodec::Frame f = std::move(pic.frames[i]);
    if (f.image.model == ColorModel::Cmyk) {
      f.image = imgcodec::cmyk_to_rgb(f.image, pic.meta.icc, pic.jpeg_adobe_cmyk);
      out.icc.clear();
    }
    if (o.rotate_pixels) f.image = imgcodec::apply_orientation(f.image, pic.meta.orientation);
    f.image = resized(std::move(f.image), p);
    out.frames.push_back(std::move(f));
  }
  return out;
}

// --- Per target ---

// The JPEG encoder's settings, and whether the pixels must be turned upright first.
struct JpegPlan {
  imgcodec::JpegOptions options;
  bool rotate = false;
};

JpegPlan plan_jpeg(const imgcodec::Metadata& meta, bool same, const CompressionParameters& p) {
  JpegPlan plan;
  imgcodec::JpegOptions& o = plan.options;
  o.quality = std::clamp<int>(static_cast<int>(p.jpeg_quality), 1, 100);
  o.subsampling = p.jpeg_chroma_subsampling;
  o.progressive = p.jpeg_progressive;
  o.adobe_cmyk = true;
  if (same && p.keep_metadata) {
    // Everything as it was, the orientation tag included.
    o.markers = meta.jpeg_markers;
    o.icc = meta.icc;
    return plan;
  }
  // CMYK stays CMYK in a JPEG; only the orientation is applied.
  Orientation orient = plan_orientation(meta, p);
  plan.rotate = orient.rotate_pixels;
  if (p.keep_metadata || p.jpeg_keep_icc) o.icc = meta.icc;
  if (!orient.exif.empty()) {
    imgcodec::Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), orient.exif.begin(), orient.exif.end());
    o.markers.push_back({0xE1, std::move(app1)});
  }
  return plan;
}

Result<imgcodec::Bytes> to_jpeg(Picture& pic, std::span<const std::uint8_t> source, const CompressionParameters& p) {
  bool same = pic.format == Format::Jpeg;
  bool keep_icc = p.keep_metadata || p.jpeg_keep_icc;
  if (same && p.jpeg_lossless) {
    // The coefficients cannot be turned, so a dropped EXIF leaves a minimal one that still
    // says how to show the picture.
    std::vector<imgcodec::JpegMarker> markers;
    if (p.keep_metadata) {
      markers = pic.meta.jpeg_markers;
    } else if (pic.meta.orientation != 1) {
      int o = pic.meta.orientation;
      markers.push_back({0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                static_cast<std::uint8_t>(o), 0, 0, 0, 0, 0, 0, 0}});
    }
    return imgcodec::transcode_jpeg_lossless(source, p.jpeg_progressive, markers,
                                             keep_icc ? pic.meta.icc : imgcodec::Bytes{});
  }
  JpegPlan plan = plan_jpeg(pic.meta, same, p);
  imgcodec::JpegOptions& o = plan.options;
  imgcodec::Image img = std::move(pic.frames[0].image);
  if (plan.rotate) img = imgcodec::apply_orientation(img, pic.meta.orientation);
  if (img.model == ColorModel::Cmyk && !pic.jpeg_adobe_cmyk) {
    // Our writer marks CMYK with an Adobe header, whose readers expect inverted samples.
    for (auto& v : img.pixels) v = static_cast<std::uint8_t>(255 - v);
  }
  return imgcodec::encode_jpeg(resized(std::move(img), p), o);
}

std::vector<imgcodec::Bytes> png_chunks(const Picture& pic, const Prepared& prep, const CompressionParameters& p) {
  std::vector<imgcodec::Bytes> chunks;
  if (pic.format == Format::Png && prep.icc == pic.meta.icc) {
    for (const auto& c : pic.meta.png_chunks) {
      bool exif = c.size() >= 8 && !std::memcmp(c.data() + 4, "eXIf", 4);
      if (exif) continue;  // written below, with the orientation it now has
      if (imgcodec::png_chunk_is_colour(c) || p.keep_metadata) chunks.push_back(c);
    }
  } else if (!prep.icc.empty()) {
    if (auto c = imgcodec::png_iccp_chunk(prep.icc); !c.empty()) chunks.push_back(std::move(c));
  }
  if (!prep.exif.empty()) {
    imgcodec::Bytes c;
    imgcodec::append_png_chunk(c, "eXIf", prep.exif);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// RGBA at 8 bits, converted only when it is not that already.
Image rgba_of(Image img) {
  if (img.model == ColorModel::Rgba && img.depth == 8) return img;
  return imgcodec::to_rgba(img);
}

// A grey profile on grey pixels that are to be stored as RGB (a palette, WebP): the RGB profile
// that shows them alike, since viewers pass over a grey profile on colour samples.
void profile_for_rgb_samples(Prepared& prep) {
  bool gray = !prep.frames.empty() && (prep.frames[0].image.model == ColorModel::Gray ||
                                       prep.frames[0].image.model == ColorModel::GrayAlpha);
  if (gray && imgcodec::icc_space(prep.icc) == imgcodec::IccSpace::Gray) prep.icc = imgcodec::gray_icc_as_rgb(prep.icc);
}

Result<imgcodec::Bytes> to_png(Picture& pic, std::span<const std::uint8_t> source, const CompressionParameters& p) {
  // The source's pixels go on unchanged: nothing turned, resized or converted from CMYK.
  bool same_pixels = pic.format == Format::Png && pic.meta.orientation == 1 && !p.resize_width && !p.resize_height;
  Prepared prep = prepare(pic, p, false);
  if (!p.png_lossless) profile_for_rgb_samples(prep);
  PngOptions o;
  o.level = p.png_optimization_level;
  o.zopfli = p.png_force_zopfli;
  o.chunks = png_chunks(pic, prep, p);
  o.profile = imgcodec::icc_space(prep.icc);
  Image& img = prep.frames[0].image;
  if (p.png_lossless) {
    if (same_pixels) o.source_png = source;
    return optimize_png(std::move(img), o);
  }
  // The quantiser reads 8-bit grey and RGB as they are (no RGBA copy).
  Image pixels = img.depth == 8 ? std::move(img) : imgcodec::to_8bit(img);
  img = Image{};
  // The image data is deflated while the quantiser is still dithering the rows below.
  PalettePngStream stream(std::move(o), !imgcodec::has_alpha(pixels.model));
  auto pal = quantize({&pixels}, static_cast<int>(p.png_quality), 1.0f, 256, &stream);
  if (!pal) return std::unexpected(pal.error());
  std::uint32_t w = pixels.width, h = pixels.height;
  pixels = Image{};  // the palette and indices hold it all now
  return stream.finish(std::move(*pal), w, h);
}

// GIF has one bit of transparency: alpha below half becomes the transparent colour.
void threshold_alpha(Image& rgba) {
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    if (rgba.pixels[i + 3] < 128) {
      std::memset(&rgba.pixels[i], 0, 4);
    } else {
      rgba.pixels[i + 3] = 255;
    }
  }
}

Result<imgcodec::IndexedGif> index_frames(std::vector<Image>& images, int quality, int max_colors = 256) {
  std::vector<const Image*> ptrs;
  for (auto& img : images) {
    threshold_alpha(img);
    ptrs.push_back(&img);
  }
  auto pal = quantize(ptrs, quality, 0.5f, max_colors);
  if (!pal) return std::unexpected(pal.error());
  imgcodec::IndexedGif gif;
  std::size_t n = pal->rgba.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    gif.palette_rgb.insert(gif.palette_rgb.end(), pal->rgba.begin() + 4 * i, pal->rgba.begin() + 4 * i + 3);
    if (pal->rgba[4 * i + 3] == 0 && gif.transparent_index < 0) gif.transparent_index = static_cast<int>(i);
  }
  for (std::size_t f = 0; f < images.size(); ++f) {
    imgcodec::IndexedGif::Frame fr{0, 0, images[f].width, images[f].height, 0, 0, false, std::move(pal->indices[f])};
    if (gif.transparent_index >= 0)
      fr.uses_transparency = std::find(fr.indices.begin(), fr.indices.end(), gif.transparent_index) != fr.indices.end();
    gif.frames.push_back(std::move(fr));
  }
  return gif;
}

// The squared RGB distance the GIF encoder may accept for a pixel: about 0.84 units per quality
// point below 100 (quality 75: colours within 21 of the stored one; 100: exact). At 75 this gives
// files of the size of the common lossy GIF optimiser's at its matching setting, at its fidelity
// (SSIM within about 0.01 on the corpus GIFs); a full unit per point was 1-12 % smaller but
// visibly coarser.
std::uint32_t gif_lossy_distance(std::uint32_t quality) {
  if (quality >= 100) return 0;
  return (100 - quality) * (100 - quality) * 7 / 10;
}

// The frames' own colours in one table, when they fit (with a slot for transparency): each frame's
// indices are mapped through its table, with no quantiser and no loss. Returns false otherwise.
bool merge_palettes(imgcodec::GifAnimation& anim, imgcodec::IndexedGif& gif) {
  bool stored_transparency =
      std::any_of(anim.frames.begin(), anim.frames.end(), [](const auto& f) { return f.has_transparency; });
  // Every frame on the one table, and transparency stored: the numbering is kept as it is, each
  // frame with its own transparent index. Makers order tables so that small frames need few
  // bits per code, which a new numbering would lose.
  const Bytes& global = anim.palette_rgb;
  auto table_of = [&](const imgcodec::GifFrame& f) -> const Bytes& { return f.palette_rgb.empty() ? global : f.palette_rgb; };
  bool one_table = stored_transparency && std::all_of(anim.frames.begin(), anim.frames.end(), [&](const auto& f) {
    return f.palette_rgb.empty() &&
           (f.indices.empty() || *std::max_element(f.indices.begin(), f.indices.end()) < global.size() / 3);
  });
  if (one_table) {
    gif.palette_rgb = global;
    for (auto& f : anim.frames) {
      gif.frames.push_back({0, 0, f.width, f.height, 0, 0, f.has_transparency, std::move(f.indices)});
      gif.frames.back().transparent = f.has_transparency ? f.transparent : -1;
    }
    return true;
  }
  // Otherwise one table of the colours used, the transparent entry first. An animation gets
  // that entry in any case, for what clear_unchanged() clears.
  bool transparency = anim.frames.size() > 1 || stored_transparency;
  const std::size_t first_colour = transparency ? 1 : 0;
  if (transparency) {
    gif.transparent_index = 0;
    gif.palette_rgb = {0, 0, 0};
  }
  // Two passes over the frames: the table first (it may not fit), then each frame mapped into it.
  std::unordered_map<std::uint32_t, std::uint8_t> slot;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& f : anim.frames) {
      bool used[256] = {};
      for (std::uint8_t v : f.indices) used[v] = true;
      const Bytes& table = table_of(f);
      std::size_t entries = table.size() / 3;
      std::array<std::uint8_t, 256> map{};
      for (int v = 0; v < 256; ++v) {
        if (!used[v] || v == f.transparent) continue;
        // An index past the table shows black, as the decoder shows it.
        std::uint32_t key = 0;
        if (std::size_t(v) < entries) {
          const std::uint8_t* c = &table[3 * std::size_t(v)];
          key = c[0] | (c[1] << 8) | (std::uint32_t(c[2]) << 16);
        }
        auto it = slot.find(key);
        if (it == slot.end()) {
          if (first_colour + slot.size() == 256) return false;
          it = slot.emplace(key, static_cast<std::uint8_t>(first_colour + slot.size())).first;
          for (int k = 0; k < 3; ++k) gif.palette_rgb.push_back(static_cast<std::uint8_t>(key >> (8 * k)));
        }
        map[v] = it->second;
      }
      if (pass == 0) continue;
      if (f.has_transparency) map[f.transparent] = static_cast<std::uint8_t>(gif.transparent_index);
      for (auto& v : f.indices) v = map[v];
      gif.frames.push_back({0, 0, f.width, f.height, 0, 0, f.has_transparency, std::move(f.indices)});
    }
  }
  return true;
}

// Follows the canvas through the frames. With `clear`, pixels that a frame draws in the colour
// already shown there become transparent, and a frame that leaves the canvas as it is afterwards
// shrinks to the rectangle it still changes: the animation shows the same, and the codes get long
// runs. Only for animations stored without any transparency: one that has some was cut by its
// maker already, and clearing pixel by pixel inside its frames scatters their runs (files grew).
// With `alternatives`, each frame that has transparency is told, for the lossy codes, which pixels
// could be either transparent or the colour under them. Needs the transparent entry.
void clear_unchanged(imgcodec::IndexedGif& gif, bool clear, bool alternatives) {
  constexpr std::uint16_t kEmpty = 256;  // nothing shown
  const std::uint32_t sw = gif.width, sh = gif.height;
  std::vector<std::uint16_t> canvas(std::size_t{sw} * sh, kEmpty), saved;
  for (auto& f : gif.frames) {
    const int t = f.transparent >= 0 ? f.transparent : gif.transparent_index;
    std::uint32_t x0 = std::min(f.left, sw), x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(sw, std::uint64_t{f.left} + f.width));
    std::uint32_t y0 = std::min(f.top, sh), y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(sh, std::uint64_t{f.top} + f.height));
    std::size_t span = x1 - x0;
    if (f.disposal == 3) {
      saved.resize(span * (y1 - y0));
      for (std::uint32_t y = y0; y < y1; ++y)
        std::copy_n(&canvas[std::size_t{y} * sw + x0], span, &saved[span * (y - y0)]);
    }
    bool alt = alternatives && t >= 0;
    if (alt) f.alternatives = f.indices;
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint16_t* c = &canvas[std::size_t{y} * sw + x0];
      std::size_t at = std::size_t{y - f.top} * f.width + (x0 - f.left);
      std::uint8_t* v = &f.indices[at];
      std::uint8_t* a = alt ? &f.alternatives[at] : nullptr;
      for (std::size_t x = 0; x < span; ++x) {
        if (v[x] == t) {
          if (a && c[x] != kEmpty) a[x] = static_cast<std::uint8_t>(c[x]);
        } else if (c[x] == v[x]) {
          if (clear && t >= 0) v[x] = static_cast<std::uint8_t>(t);
          else if (a) a[x] = static_cast<std::uint8_t>(t);
        } else {
          c[x] = v[x];
        }
      }
    }
    f.uses_transparency = t >= 0 && std::memchr(f.indices.data(), t, f.indices.size()) != nullptr;
    // The transparent index may only be chosen where the frame declares it.
    if (!f.uses_transparency) f.alternatives.clear();
    // Disposal 2 clears the frame's whole rectangle, so that one keeps its size.
    if (clear && f.disposal != 2 && f.uses_transparency && x1 > x0 && y1 > y0) {
      std::uint32_t bx0 = f.width, bx1 = 0, by0 = f.height, by1 = 0;
      for (std::uint32_t y = 0; y < f.height; ++y) {
        const std::uint8_t* v = &f.indices[std::size_t{y} * f.width];
        for (std::uint32_t x = 0; x < f.width; ++x)
          if (v[x] != t) {
            bx0 = std::min(bx0, x), bx1 = std::max(bx1, x + 1);
            by0 = std::min(by0, y), by1 = std::max(by1, y + 1);
          }
      }
      if (bx1 == 0) bx0 = 0, bx1 = 1, by0 = 0, by1 = 1;  // nothing changes: one transparent pixel
      if (bx1 - bx0 < f.width || by1 - by0 < f.height) {
        auto crop = [&](const Bytes& plane) {
          Bytes out(std::size_t{bx1 - bx0} * (by1 - by0));
          for (std::uint32_t y = by0; y < by1; ++y)
            std::memcpy(&out[std::size_t{y - by0} * (bx1 - bx0)], &plane[std::size_t{y} * f.width + bx0], bx1 - bx0);
          return out;
        };
        if (!f.alternatives.empty()) f.alternatives = crop(f.alternatives);
        f.indices = crop(f.indices);
        f.left += bx0, f.top += by0, f.width = bx1 - bx0, f.height = by1 - by0;
      }
    }
    if (f.disposal == 2) {
      for (std::uint32_t y = y0; y < y1; ++y) std::fill_n(&canvas[std::size_t{y} * sw + x0], span, kEmpty);
    } else if (f.disposal == 3) {
      for (std::uint32_t y = y0; y < y1; ++y)
        std::copy_n(&saved[span * (y - y0)], span, &canvas[std::size_t{y} * sw + x0]);
    }
  }
}

// GIF to GIF keeps the frames as stored: their rectangles, delays, disposal and loop. Frames whose
// colours fit one table keep them, and the loss that the quality allows is taken in the LZW
// codes; more colours than that go through the quantiser.
Result<imgcodec::Bytes> gif_to_gif(std::span<const std::uint8_t> source, const CompressionParameters& p) {
  auto anim = imgcodec::decode_gif_frames(source, 0, true);
  if (!anim) return std::unexpected(anim.error());
  imgcodec::IndexedGif kept;
  Result<imgcodec::IndexedGif> gif;
  bool stored_transparency = std::any_of(anim->frames.begin(), anim->frames.end(), [](const auto& f) { return f.has_transparency; });
  bool merged = merge_palettes(*anim, kept);
  if (merged) {
    kept.lossy_distance = gif_lossy_distance(p.gif_quality);
    gif = std::move(kept);
  } else {
    // The frames in colour for the quantiser: four bytes a pixel where the indices took one.
    std::uint64_t colour_bytes = 0;
    for (const auto& f : anim->frames) colour_bytes += f.indices.size() * std::uint64_t{4};
    if (colour_bytes > imgcodec::kMaxImageBytes)
      return std::unexpected(fmt::format("GIF image needs {} MiB of memory to decode, more than the {} MiB allowed",
                                         (colour_bytes + (1u << 20) - 1) >> 20, imgcodec::kMaxImageBytes >> 20));
    std::vector<Image> images;
    for (const auto& f : anim->frames) {
      images.push_back(Image{f.width, f.height, ColorModel::Rgba, 8, imgcodec::gif_frame_rgba(f, anim->palette_rgb)});
    }
    gif = index_frames(images, static_cast<int>(p.gif_quality));
    if (!gif) return std::unexpected(gif.error());
  }
  gif->width = anim->width;
  gif->height = anim->height;
  gif->loop_count = anim->loop_count;
  for (std::size_t i = 0; i < anim->frames.size(); ++i) {
    auto& out = gif->frames[i];
    const auto& in = anim->frames[i];
    out.left = in.left;
    out.top = in.top;
    out.delay_cs = in.delay_cs;
    out.disposal = in.disposal;
  }
  // The canvas costs two bytes a screen pixel: only when the frames hold at least as many
  // pixels, so that a few small frames on a huge screen cost only their own data.
  std::uint64_t frame_pixels = 0;
  for (const auto& f : gif->frames) frame_pixels += f.indices.size();
  // The lossy codes' second plane of indices only while both planes fit the allowance.
  bool alternatives = gif->lossy_distance > 0 && 2 * frame_pixels <= imgcodec::kMaxImageBytes;
  if (merged && gif->frames.size() > 1 && std::uint64_t{gif->width} * gif->height <= frame_pixels)
    clear_unchanged(*gif, !stored_transparency, alternatives);
  return imgcodec::encode_gif(*gif);
}

// Each frame's delay in hundredths from its milliseconds, rounded on the running time so that
// many frames do not drift (33 ms frames give 3, 4, 3, 3, 4, 3 ...): the rounding left over is
// carried, less than half a hundredth either way. Durations of 10 ms or less are shown as 100 ms
// by browsers in both types and become 0 or 1; a longer one gets at least 2, which browsers
// show as written, and at most the 65535 the field holds (a clamped frame carries nothing).
std::vector<std::uint32_t> gif_delays(const std::vector<imgcodec::Frame>& frames) {
  std::vector<std::uint32_t> delays;
  std::int64_t carry = 0;  // ms the delays written so far are behind the frames
  for (const auto& f : frames) {
    if (f.delay_ms <= 10) {
      delays.push_back((f.delay_ms + 5) / 10);
      continue;
    }
    std::int64_t want = std::int64_t{f.delay_ms} + carry;
    std::int64_t cs = (want + 5) / 10;
    if (cs < 2 || cs > 0xFFFF) {
      cs = std::clamp<std::int64_t>(cs, 2, 0xFFFF);
      carry = 0;
    } else {
      carry = want - cs * 10;
    }
    delays.push_back(static_cast<std::uint32_t>(cs));
  }
  return delays;
}

Result<imgcodec::Bytes> to_gif(Picture& pic, const CompressionParameters& p) {
  Prepared prep = prepare(pic, p, pic.animated);
  std::vector<Image> images;
  // GIF holds no profile: the colours are made sRGB's, as viewers show a GIF.
  for (auto& f : prep.frames) images.push_back(imgcodec::rgb_to_srgb(rgba_of(std::move(f.image)), prep.icc));
  // An opaque animation keeps a table entry free for the pixels a frame leaves as they were
  // (at quality 100 only when its exact colours leave one: 256 of them stay exact).
  bool opaque = std::all_of(images.begin(), images.end(), [](const Image& img) {
    for (std::size_t i = 3; i < img.pixels.size(); i += 4)
      if (img.pixels[i] < 128) return false;  // transparent once thresholded
    return true;
  });
  const bool clear = pic.animated && opaque && images.size() > 1;
  auto gif = index_frames(images, static_cast<int>(p.gif_quality), clear && p.gif_quality < 100 ? 255 : 256);
  if (!gif) return std::unexpected(gif.error());
  gif->width = images[0].width;
  gif->height = images[0].height;
  if (pic.animated) gif->loop_count = imgcodec::gif_loop_extension(pic.loop_count);
  // Whole canvases: each frame replaces the last. Once any frame has transparent pixels every
  // frame is cleared after it is shown, or the frame before would show through its holes.
  bool any_transparency = std::any_of(gif->frames.begin(), gif->frames.end(),
                                      [](const auto& f) { return f.uses_transparency; });
  std::vector<std::uint32_t> delays = gif_delays(prep.frames);
  for (std::size_t i = 0; i < prep.frames.size(); ++i) {
    gif->frames[i].delay_cs = delays[i];
    gif->frames[i].disposal = any_transparency ? 2 : 1;
  }
  // Each frame then draws only what changes, cut to the rectangle of the changes: the animation
  // shows the same in far fewer bytes (most canvases repeat most of the one before).
  if (clear && !any_transparency && gif->transparent_index < 0 && gif->palette_rgb.size() / 3 < 256) {
    gif->transparent_index = static_cast<int>(gif->palette_rgb.size() / 3);
    gif->palette_rgb.insert(gif->palette_rgb.end(), {0, 0, 0});
    clear_unchanged(*gif, true, false);
  }
  return imgcodec::encode_gif(*gif);
}

// The WebP encoder's settings of the parameters (a quality above 100 encodes at 100).
imgcodec::WebpOptions webp_options(const CompressionParameters& p) {
  imgcodec::WebpOptions o;
  o.quality = static_cast<int>(std::min<std::uint32_t>(p.webp_quality, 100));
  o.lossless = p.webp_lossless;
  return o;
}

// An animation written a canvas at a time; its size is the first canvas's.
class WebpStream {
 public:
  explicit WebpStream(imgcodec::WebpOptions o) : options_(std::move(o)) {}
  Result<void> add(const Image& canvas, std::uint32_t delay_ms) {
    if (!writer_) {
      auto started = imgcodec::WebpAnimationWriter::start(canvas.width, canvas.height, options_);
      if (!started) return std::unexpected(started.error());
      writer_ = std::move(*started);
    }
    return writer_->add(canvas, delay_ms);
  }
  bool started() const { return writer_ != nullptr; }
  Result<imgcodec::Bytes> finish() { return writer_->finish(); }

 private:
  imgcodec::WebpOptions options_;
  std::unique_ptr<imgcodec::WebpAnimationWriter> writer_;
};

Result<imgcodec::Bytes> to_webp(Picture& pic, const CompressionParameters& p) {
  Prepared prep = prepare(pic, p, pic.animated);
  profile_for_rgb_samples(prep);
  imgcodec::WebpOptions o = webp_options(p);
  o.icc = prep.icc;
  o.exif = prep.exif;
  o.loop_count = pic.loop_count;
  return imgcodec::encode_webp(prep.frames, pic.animated, o);
}

// An animated GIF to WebP a canvas at a time: the frames are held as their indices, and each
// canvas goes to the encoder as it is drawn (resized on its own when asked). The bytes are those
// of to_webp() of the decoded picture. Nothing when the GIF is a still (it goes that way).
std::optional<Result<imgcodec::Bytes>> gif_to_webp(std::span<const std::uint8_t> source, const CompressionParameters& p) {
  auto anim = imgcodec::decode_gif_frames(source, 0, true);
  if (!anim) return std::unexpected(anim.error());
  if (anim->frames.size() < 2) return std::nullopt;
  imgcodec::WebpOptions o = webp_options(p);
  o.loop_count = imgcodec::gif_plays(anim->loop_count);
  WebpStream stream(std::move(o));
  const bool resize = p.resize_width || p.resize_height;
  auto composed = imgcodec::compose_gif(*anim, [&](Image& canvas, std::uint32_t delay_ms, bool) -> Result<void> {
    if (!resize) return stream.add(canvas, delay_ms);
    return stream.add(resized(canvas, p), delay_ms);
  });
  if (!composed) return std::unexpected(composed.error());
  return stream.finish();
}

// An animated WebP recompressed a canvas at a time, each turned and resized on its own as
// prepare() would, and encoded as it is decoded: the bytes are those of to_webp() of the decoded
// picture. The first frame is decoded once more for the header. Nothing for a still or a file
// that does not decode (the usual way reports it).
std::optional<std::expected<imgcodec::Bytes, CompressionError>> webp_to_webp(std::span<const std::uint8_t> source,
                                                                             const CompressionParameters& p) {
  auto head = imgcodec::decode(source, 1);
  if (!head || !head->animated) return std::nullopt;
  Orientation orient = plan_orientation(*head, p);
  imgcodec::WebpOptions o = webp_options(p);
  o.icc = head->meta.icc;
  o.exif = orient.exif;
  o.loop_count = head->loop_count;
  WebpStream stream(std::move(o));
  std::optional<std::string> encode_error;
  const bool change = orient.rotate_pixels || p.resize_width || p.resize_height;
  auto decoded = imgcodec::decode_webp_each(source, [&](Image& canvas, std::uint32_t delay_ms, bool) -> Result<void> {
    Image changed;
    if (change) {
      changed = orient.rotate_pixels ? imgcodec::apply_orientation(canvas, head->meta.orientation) : canvas;
      changed = resized(std::move(changed), p);
    }
    auto ok = stream.add(change ? changed : canvas, delay_ms);
    if (!ok) encode_error = ok.error();
    return ok;
  });
  if (encode_error) return std::unexpected(CompressionError{*encode_error, kEncodeFailed});
  if (!decoded) return std::unexpected(CompressionError{decoded.error(), kDecodeFailed});
  if (!stream.started()) return std::nullopt;
  auto encoded = stream.finish();
  if (!encoded) return std::unexpected(CompressionError{encoded.error(), kEncodeFailed});
  return std::move(*encoded);
}

Result<imgcodec::Bytes> to_tiff(Picture& pic, const CompressionParameters& p) {
  // Pages of a TIFF stay pages; an animation gives its first frame.
  Prepared prep = prepare(pic, p, pic.format == Format::Tiff);
  imgcodec::TiffOptions o;
  o.algorithm = p.tiff_algorithm;
  o.deflate_level = p.tiff_deflate_level;
  o.icc = prep.icc;
  return imgcodec::encode_tiff(prep.frames, o);
}

// A JPEG re-encoded as JPEG or lossy WebP with nothing to turn, resize or convert through a
// profile: the source is decoded on a thread of its own while the encoder takes its rows, and
// no whole picture is held. Nothing when this does not apply (only the header was read then).
std::optional<std::expected<imgcodec::Bytes, CompressionError>> stream_jpeg(std::span<const std::uint8_t> source,
                                                                            Format to, const CompressionParameters& p) {
  auto reader = imgcodec::JpegRowReader::open(source);
  if (!reader) return std::unexpected(CompressionError{reader.error(), kDecodeFailed});
  imgcodec::JpegRowReader& rows = **reader;
  const imgcodec::Metadata& meta = rows.meta();
  Result<imgcodec::Bytes> encoded;
  if (to == Format::Jpeg) {
    JpegPlan plan = plan_jpeg(meta, true, p);
    if (plan.rotate || rows.model() == ColorModel::Cmyk || !rows.start()) return std::nullopt;
    encoded = imgcodec::encode_jpeg(rows, plan.options);
  } else {
    // As to_webp gives it: the EXIF only when kept, and never turned here.
    if (meta.orientation != 1 || rows.model() != ColorModel::Rgb || !rows.start()) return std::nullopt;
    imgcodec::WebpOptions o = webp_options(p);
    o.icc = meta.icc;
    if (p.keep_metadata) o.exif = meta.exif;
    encoded = imgcodec::encode_webp(rows, o);
  }
  // Damage in the source stops the encoder too; it is reported as the input's.
  if (auto decoded = rows.finish(); !decoded) return std::unexpected(CompressionError{decoded.error(), kDecodeFailed});
  if (!encoded) return std::unexpected(CompressionError{encoded.error(), kEncodeFailed});
  return std::move(*encoded);
}

Outcome run(const std::string& input_path, const std::string& output_path, const CompressionParameters& p,
            std::optional<Format> target) {
  if (auto e = check(p)) return std::unexpected(*e);
  auto data = imgcodec::read_file(input_path);
  if (!data) return fail(kReadFailed, fmt::format("cannot read {}: {}", input_path, data.error()));
  auto source = imgcodec::sniff_format(*data);
  if (!source) return fail(kUnsupportedInput, "the input is not a JPEG, PNG, GIF, WebP or TIFF image");
  Format to = target.value_or(*source);
  if (target && *target == *source)
    return fail(kSameFormat, fmt::format("the input already is a {} image", imgcodec::format_name(*source)));

  Result<imgcodec::Bytes> encoded;
  bool resize = p.resize_width || p.resize_height;
  std::optional<std::expected<imgcodec::Bytes, CompressionError>> streamed;
  if (*source == Format::Jpeg && !resize &&
      ((to == Format::Jpeg && !p.jpeg_lossless) || (to == Format::WebP && !p.webp_lossless)))
    streamed = stream_jpeg(*data, to, p);
  else if (*source == Format::WebP && to == Format::WebP)
    streamed = webp_to_webp(*data, p);
  if (streamed) {
    if (!*streamed) return std::unexpected(streamed->error());
    encoded = std::move(**streamed);
  } else if (to == Format::Gif && *source == Format::Gif && !resize) {
    encoded = gif_to_gif(*data, p);
  } else if (auto animation = to == Format::WebP && *source == Format::Gif ? gif_to_webp(*data, p) : std::nullopt) {
    encoded = std::move(*animation);
  } else {
    // JPEG and PNG keep the first frame of an animation, and so does TIFF unless the source
    // has pages of its own; GIF and WebP keep the first page of a TIFF: nothing further is
    // decoded.
    bool one_frame = to == Format::Jpeg || to == Format::Png || (to == Format::Tiff) != (*source == Format::Tiff);
    auto pic = imgcodec::decode(*data, one_frame ? 1 : 0);
    if (!pic) return fail(kDecodeFailed, pic.error());
    // A PNG's gAMA and cHRM chunks go where the target has none of its own, as a profile.
    if (pic->format == Format::Png && to != Format::Png && pic->meta.icc.empty()) {
      ColorModel m = pic->frames[0].image.model;
      pic->meta.icc = imgcodec::png_gamma_profile(pic->meta.png_chunks, m == ColorModel::Gray || m == ColorModel::GrayAlpha);
    }
    switch (to) {
      case Format::Jpeg: encoded = to_jpeg(*pic, *data, p); break;
      case Format::Png: encoded = to_png(*pic, *data, p); break;
      case Format::Gif: encoded = to_gif(*pic, p); break;
      case Format::WebP: encoded = to_webp(*pic, p); break;
      case Format::Tiff: encoded = to_tiff(*pic, p); break;
    }
  }
  if (!encoded) {
    // The GIF paths decode while they encode; their errors are the input's.
    bool streamed_gif = *source == Format::Gif && ((to == Format::Gif && !resize) || to == Format::WebP);
    bool decode_error = streamed_gif && encoded.error().rfind("GIF", 0) == 0;
    return fail(decode_error ? kDecodeFailed : kEncodeFailed, encoded.error());
  }
  if (auto w = imgcodec::write_file(output_path, *encoded); !w)
    return fail(kWriteFailed, fmt::format("cannot write {}: {}", output_path, w.error()));
  return {};
}

}  // namespace

Outcome compress_image_file(const std::string& input_path, const std::string& output_path,
                            const CompressionParameters& params) {
  return run(input_path, output_path, params, std::nullopt);
}

Outcome convert_image_file(const std::string& input_path, const std::string& output_path,
                           const CompressionParameters& params, ImageFormatCode format) {
  std::optional<Format> target;
  switch (format) {
    case ImageFormatCode::Jpeg: target = Format::Jpeg; break;
    case ImageFormatCode::Png: target = Format::Png; break;
    case ImageFormatCode::Gif: target = Format::Gif; break;
    case ImageFormatCode::WebP: target = Format::WebP; break;
    case ImageFormatCode::Tiff: target = Format::Tiff; break;
    default: return fail(kUnknownFormatCode, fmt::format("unknown format code {}", static_cast<std::uint32_t>(format)));
  }
  if (auto e = check(params)) return std::unexpected(*e);
  return run(input_path, output_path, params, target);
}

}  // namespace imgcomp
