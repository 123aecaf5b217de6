#include "platform/imgcomp/imgcomp.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

imgcodec::Bytes icc_chunk(const imgcodec::Bytes& icc) {
  imgcodec::Bytes data = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  imgcodec::Bytes z = imgcodec::zlib_compress(icc, 9);
  if (z.empty()) return {};
  data.insert(data.end(), z.begin(), z.end());
  imgcodec::Bytes chunk;
  imgcodec::append_png_chunk(chunk, "iCCP", data);
  return chunk;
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
    if (auto c = icc_chunk(prep.icc); !c.empty()) chunks.push_back(std::move(c));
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

Result<imgcodec::Bytes> to_png(Picture& pic, const CompressionParameters& p) {
  Prepared prep = prepare(pic, p, false);
  PngOptions o;
  o.level = p.png_optimization_level;
  o.zopfli = p.png_force_zopfli;
  o.chunks = png_chunks(pic, prep, p);
  Image& img = prep.frames[0].image;
  if (p.png_lossless) return optimize_png(std::move(img), o);
  Image rgba = rgba_of(std::move(img));
  auto pal = quantize({&rgba}, static_cast<int>(p.png_quality), 1.0f);
  if (!pal) return std::unexpected(pal.error());
  std::uint32_t w = rgba.width, h = rgba.height;
  rgba = Image{};  // the palette and indices hold it all now
  return write_palette_png(std::move(*pal), w, h, o);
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

Result<imgcodec::IndexedGif> index_frames(std::vector<Image>& images, int quality) {
  std::vector<const Image*> ptrs;
  for (auto& img : images) {
    threshold_alpha(img);
    ptrs.push_back(&img);
  }
  auto pal = quantize(ptrs, quality, 0.5f);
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

// GIF to GIF keeps the frames as stored: their rectangles, delays, disposal and loop.
Result<imgcodec::Bytes> gif_to_gif(std::span<const std::uint8_t> source, const CompressionParameters& p) {
  auto anim = imgcodec::decode_gif_frames(source);
  if (!anim) return std::unexpected(anim.error());
  std::vector<Image> images;
  for (const auto& f : anim->frames) {
    Image img = Image::blank(f.width, f.height, ColorModel::Rgba);
    img.pixels = f.rgba;
    images.push_back(std::move(img));
  }
  auto gif = index_frames(images, static_cast<int>(p.gif_quality));
  if (!gif) return std::unexpected(gif.error());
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
  return imgcodec::encode_gif(*gif);
}

Result<imgcodec::Bytes> to_gif(Picture& pic, const CompressionParameters& p) {
  Prepared prep = prepare(pic, p, pic.animated);
  std::vector<Image> images;
  for (auto& f : prep.frames) images.push_back(rgba_of(std::move(f.image)));
  auto gif = index_frames(images, static_cast<int>(p.gif_quality));
  if (!gif) return std::unexpected(gif.error());
  gif->width = images[0].width;
  gif->height = images[0].height;
  if (pic.animated) gif->loop_count = imgcodec::gif_loop_extension(pic.loop_count);
  // Whole canvases: each frame replaces the last. Once any frame has transparent pixels every
  // frame is cleared after it is shown, or the frame before would show through its holes.
  bool any_transparency = std::any_of(gif->frames.begin(), gif->frames.end(),
                                      [](const auto& f) { return f.uses_transparency; });
  for (std::size_t i = 0; i < prep.frames.size(); ++i) {
    gif->frames[i].delay_cs = (prep.frames[i].delay_ms + 5) / 10;
    gif->frames[i].disposal = any_transparency ? 2 : 1;
  }
  return imgcodec::encode_gif(*gif);
}

Result<imgcodec::Bytes> to_webp(Picture& pic, const CompressionParameters& p) {
  Prepared prep = prepare(pic, p, pic.animated);
  imgcodec::WebpOptions o;
  o.quality = static_cast<int>(std::min<std::uint32_t>(p.webp_quality, 100));
  o.lossless = p.webp_lossless;
  o.icc = prep.icc;
  o.exif = prep.exif;
  o.loop_count = pic.loop_count;
  return imgcodec::encode_webp(prep.frames, pic.animated, o);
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
    imgcodec::WebpOptions o;
    o.quality = static_cast<int>(std::min<std::uint32_t>(p.webp_quality, 100));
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
  if (streamed) {
    if (!*streamed) return std::unexpected(streamed->error());
    encoded = std::move(**streamed);
  } else if (to == Format::Gif && *source == Format::Gif && !resize) {
    encoded = gif_to_gif(*data, p);
  } else {
    // JPEG and PNG keep the first frame of an animation, and so does TIFF unless the source
    // has pages of its own: nothing further is decoded.
    bool one_frame = to == Format::Jpeg || to == Format::Png || (to == Format::Tiff && *source != Format::Tiff);
    auto pic = imgcodec::decode(*data, one_frame ? 1 : 0);
    if (!pic) return fail(kDecodeFailed, pic.error());
    switch (to) {
      case Format::Jpeg: encoded = to_jpeg(*pic, *data, p); break;
      case Format::Png: encoded = to_png(*pic, p); break;
      case Format::Gif: encoded = to_gif(*pic, p); break;
      case Format::WebP: encoded = to_webp(*pic, p); break;
      case Format::Tiff: encoded = to_tiff(*pic, p); break;
    }
  }
  if (!encoded) {
    // The GIF path decodes while it encodes; its errors are the input's.
    bool decode_error = to == Format::Gif && *source == Format::Gif && !resize && encoded.error().rfind("GIF", 0) == 0;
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
