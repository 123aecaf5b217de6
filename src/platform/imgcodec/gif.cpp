// GIF through giflib: frames as stored (for recompression), composited canvases (for
// conversion), and writing an indexed animation.
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"

namespace imgcodec {
namespace {

struct MemReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

extern "C" int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemReader*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), r->data.size() - r->pos);
  std::memcpy(out, r->data.data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

extern "C" int gif_write(GifFileType* gif, const GifByteType* in, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), in, in + n);
  return n;
}

struct DecodeCloser {
  void operator()(GifFileType* g) const {
    int e;
    DGifCloseFile(g, &e);
  }
};

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return fmt::format("GIF: {}", s ? s : "unknown error");
}

}  // namespace

Result<GifAnimation> decode_gif_frames(std::span<const std::uint8_t> data, std::size_t max_frames) {
  MemReader reader{data};
  int err = 0;
  std::unique_ptr<GifFileType, DecodeCloser> gif(DGifOpen(&reader, gif_read, &err));
  if (!gif) return std::unexpected(gif_error(err));
  GifAnimation anim;
  anim.width = static_cast<std::uint32_t>(gif->SWidth);
  anim.height = static_cast<std::uint32_t>(gif->SHeight);
  if (auto ok = check_size(anim.width, anim.height, "GIF"); !ok) return std::unexpected(ok.error());
  GraphicsControlBlock gcb{0, false, 0, NO_TRANSPARENT_COLOR};
  bool have_gcb = false;
  std::uint64_t total = 0;
  bool in_netscape = false;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // The file ends where the next block would start: every frame before is whole, only the
      // trailer is missing. Viewers show such files, and so do we.
      if (gif->Error == D_GIF_ERR_READ_FAILED && reader.pos == data.size() && !anim.frames.empty()) break;
      return std::unexpected(gif_error(gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      in_netscape = false;
      bool first = true;
      while (ext) {
        if (code == GRAPHICS_EXT_FUNC_CODE && first && ext[0] >= 4) {
          DGifExtensionToGCB(ext[0], ext + 1, &gcb);
          have_gcb = true;
        } else if (code == APPLICATION_EXT_FUNC_CODE && first && ext[0] == 11 &&
                   (!std::memcmp(ext + 1, "NETSCAPE2.0", 11) || !std::memcmp(ext + 1, "ANIMEXTS1.0", 11))) {
          in_netscape = true;
        } else if (in_netscape && !first && ext[0] >= 3 && ext[1] == 1) {
          anim.loop_count = static_cast<std::uint32_t>(ext[2] | (ext[3] << 8));
        }
        first = false;
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (max_frames && anim.frames.size() == max_frames) {
      anim.more_frames = true;
      break;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    std::uint32_t w = static_cast<std::uint32_t>(desc.Width), h = static_cast<std::uint32_t>(desc.Height);
    if (auto ok = check_size(w, h, "GIF frame"); !ok) return std::unexpected(ok.error());
    total += std::uint64_t{w} * h * 4;
    if (auto ok = check_memory(total, "GIF"); !ok) return std::unexpected(ok.error());
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return std::unexpected(std::string("GIF: frame without a colour table"));
    // The lines in the order they are stored, the buffer growing as they arrive: a frame header
    // that promises more than the file holds costs only what is there.
    std::vector<GifPixelType> indices;
    for (std::uint32_t y = 0; y < h; ++y) {
      indices.resize(std::size_t{y + 1} * w);
      if (DGifGetLine(gif.get(), &indices[std::size_t{y} * w], static_cast<int>(w)) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
    }
    if (desc.Interlace) {
      std::vector<GifPixelType> stored = std::move(indices);
      indices.assign(stored.size(), 0);
      static const std::uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      std::size_t line = 0;
      for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = start[pass]; y < h; y += step[pass], ++line)
          std::memcpy(&indices[std::size_t{y} * w], &stored[line * w], w);
    }
    GifFrame f;
    f.left = static_cast<std::uint32_t>(desc.Left);
    f.top = static_cast<std::uint32_t>(desc.Top);
    f.width = w;
    f.height = h;
    f.interlaced = desc.Interlace;
    f.delay_cs = have_gcb ? static_cast<std::uint32_t>(gcb.DelayTime) : 0;
    f.disposal = have_gcb ? gcb.DisposalMode : 0;
    int transparent = have_gcb ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    f.rgba.resize(indices.size() * 4);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      int idx = indices[i];
      std::uint8_t* d = &f.rgba[4 * i];
      if (idx == transparent) {
        d[0] = d[1] = d[2] = d[3] = 0;
        f.has_transparency = true;
      } else if (idx < map->ColorCount) {
        d[0] = map->Colors[idx].Red;
        d[1] = map->Colors[idx].Green;
        d[2] = map->Colors[idx].Blue;
        d[3] = 255;
      } else {
        d[0] = d[1] = d[2] = 0;
        d[3] = 255;
      }
    }
    anim.frames.push_back(std::move(f));
    have_gcb = false;
    gcb = GraphicsControlBlock{0, false, 0, NO_TRANSPARENT_COLOR};
  }
  if (anim.frames.empty()) return std::unexpected(std::string("GIF has no image"));
  return anim;
}

std::uint32_t gif_plays(const std::optional<std::uint32_t>& loop_extension) {
  if (!loop_extension) return 1;
  if (*loop_extension == 0) return 0;
  return std::min<std::uint32_t>(*loop_extension + 1, 0xFFFF);
}

std::optional<std::uint32_t> gif_loop_extension(std::uint32_t plays) {
  if (plays == 1) return std::nullopt;
  if (plays == 0) return 0;
  return std::min<std::uint32_t>(plays - 1, 0xFFFF);
}

Result<Picture> decode_gif(std::span<const std::uint8_t> data, std::size_t max_frames) {
  auto anim = decode_gif_frames(data, max_frames);
  if (!anim) return std::unexpected(anim.error());
  Picture pic;
  pic.format = Format::Gif;
  pic.animated = anim->frames.size() > 1 || anim->more_frames;
  pic.loop_count = gif_plays(anim->loop_count);
  // Every frame becomes a whole canvas.
  std::uint64_t canvas_bytes = std::uint64_t{anim->width} * anim->height * 4;
  if (auto ok = check_memory(canvas_bytes * anim->frames.size(), "GIF"); !ok) return std::unexpected(ok.error());
  Image canvas = Image::blank(anim->width, anim->height, ColorModel::Rgba);
  // What a "restore to previous" frame covers, saved before it is drawn.
  std::vector<std::uint8_t> saved;
  for (GifFrame& f : anim->frames) {
    std::uint32_t x0 = std::min(f.left, canvas.width), x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.width, std::uint64_t{f.left} + f.width));
    std::uint32_t y0 = std::min(f.top, canvas.height), y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.height, std::uint64_t{f.top} + f.height));
    std::size_t span_bytes = std::size_t{x1 - x0} * 4;
    if (f.disposal == 3) {
      saved.resize(span_bytes * (y1 - y0));
      for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(&saved[span_bytes * (y - y0)], canvas.row(y) + 4 * std::size_t{x0}, span_bytes);
    }
    for (std::uint32_t y = 0; y < f.height; ++y) {
      std::uint32_t cy = f.top + y;
      if (cy >= canvas.height) break;
      for (std::uint32_t x = 0; x < f.width; ++x) {
        std::uint32_t cx = f.left + x;
        if (cx >= canvas.width) break;
        const std::uint8_t* s = &f.rgba[4 * (std::size_t{y} * f.width + x)];
        if (s[3]) std::memcpy(canvas.row(cy) + 4 * cx, s, 4);
      }
    }
    // Browsers show delays of 0 and 1 hundredths as 100 ms; so do we.
    std::uint32_t delay = f.delay_cs <= 1 ? 100 : f.delay_cs * 10;
    bool last = &f == &anim->frames.back();
    pic.frames.push_back({last ? std::move(canvas) : canvas, delay});
    if (last) break;
    if (f.disposal == 2) {
      for (std::uint32_t y = y0; y < y1; ++y) std::memset(canvas.row(y) + 4 * std::size_t{x0}, 0, span_bytes);
    } else if (f.disposal == 3) {
      for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(canvas.row(y) + 4 * std::size_t{x0}, &saved[span_bytes * (y - y0)], span_bytes);
    }
    f.rgba = {};  // drawn; its memory goes back while the canvases grow
  }
  // A still GIF without transparency is plain RGB.
  if (!pic.animated) {
    const Image& img = pic.frames[0].image;
    bool opaque = true;
    for (std::size_t i = 3; i < img.pixels.size() && opaque; i += 4) opaque = img.pixels[i] == 255;
    if (opaque) pic.frames[0].image = select_channels(img, ColorModel::Rgb);
  }
  return pic;
}

Result<Bytes> encode_gif(const IndexedGif& in) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  if (!gif) return std::unexpected(gif_error(err));
  auto fail = [&](int code) -> Result<Bytes> {
    int e;
    EGifCloseFile(gif, &e);
    return std::unexpected(gif_error(code));
  };
  int entries = static_cast<int>(in.palette_rgb.size() / 3);
  int size = 2;
  while (size < entries) size <<= 1;
  ColorMapObject* map = GifMakeMapObject(size, nullptr);
  if (!map) return fail(E_GIF_ERR_NOT_ENOUGH_MEM);
  for (int i = 0; i < entries; ++i) {
    map->Colors[i].Red = in.palette_rgb[3 * i];
    map->Colors[i].Green = in.palette_rgb[3 * i + 1];
    map->Colors[i].Blue = in.palette_rgb[3 * i + 2];
  }
  EGifSetGifVersion(gif, true);
  int rc = EGifPutScreenDesc(gif, static_cast<int>(in.width), static_cast<int>(in.height), 8, 0, map);
  GifFreeMapObject(map);
  if (rc == GIF_ERROR) return fail(gif->Error);
  if (in.loop_count) {
    const GifByteType app[] = "NETSCAPE2.0";
    GifByteType loop[3] = {1, static_cast<GifByteType>(*in.loop_count & 0xFF),
                           static_cast<GifByteType>((*in.loop_count >> 8) & 0xFF)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, app) == GIF_ERROR || EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif) == GIF_ERROR)
      return fail(gif->Error);
  }
  for (const auto& f : in.frames) {
    GraphicsControlBlock gcb{f.disposal, false, static_cast<int>(f.delay_cs),
                             f.uses_transparency ? in.transparent_index : NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return fail(gif->Error);
    if (EGifPutImageDesc(gif, static_cast<int>(f.left), static_cast<int>(f.top), static_cast<int>(f.width),
                         static_cast<int>(f.height), false, nullptr) == GIF_ERROR)
      return fail(gif->Error);
    for (std::uint32_t y = 0; y < f.height; ++y)
      if (EGifPutLine(gif, const_cast<GifPixelType*>(&f.indices[std::size_t{y} * f.width]), static_cast<int>(f.width)) ==
          GIF_ERROR)
        return fail(gif->Error);
  }
  if (EGifCloseFile(gif, &err) == GIF_ERROR) return std::unexpected(gif_error(err));
  return out;
}

}  // namespace imgcodec
