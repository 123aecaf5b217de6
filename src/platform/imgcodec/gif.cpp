// GIF: frames as stored (for recompression) and composited canvases (for conversion) through
// giflib; an indexed animation written by our own LZW encoder, which can also be lossy.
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

Result<GifAnimation> decode_gif_frames(std::span<const std::uint8_t> data, std::size_t max_frames, bool indexed) {
  MemReader reader{data};
  int err = 0;
  std::unique_ptr<GifFileType, DecodeCloser> gif(DGifOpen(&reader, gif_read, &err));
  if (!gif) return std::unexpected(gif_error(err));
  GifAnimation anim;
  anim.width = static_cast<std::uint32_t>(gif->SWidth);
  anim.height = static_cast<std::uint32_t>(gif->SHeight);
  // A screen of no size is checked once the first frame has widened it (below).
  if (anim.width && anim.height)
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
    if (anim.frames.empty()) {
      // A screen smaller than the first frame (often 0x0) is a writer's mistake: browsers widen
      // the screen to take that frame whole, and so do we.
      anim.width = std::max<std::uint32_t>(anim.width, static_cast<std::uint32_t>(desc.Left) + w);
      anim.height = std::max<std::uint32_t>(anim.height, static_cast<std::uint32_t>(desc.Top) + h);
      if (auto ok = check_size(anim.width, anim.height, "GIF"); !ok) return std::unexpected(ok.error());
    }
    // What is held per pixel: the index, or the colour when the indices are not kept.
    total += std::uint64_t{w} * h * (indexed ? 1 : 4);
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
    f.transparent = have_gcb ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    f.has_transparency = f.transparent >= 0 && std::memchr(indices.data(), f.transparent, indices.size());
    // The global table once, a local one with its frame (its bytes are in the file).
    Bytes& table = desc.ColorMap ? f.palette_rgb : anim.palette_rgb;
    if (table.empty()) {
      table.resize(std::size_t(map->ColorCount) * 3);
      for (int i = 0; i < map->ColorCount; ++i) {
        table[3 * i] = map->Colors[i].Red;
        table[3 * i + 1] = map->Colors[i].Green;
        table[3 * i + 2] = map->Colors[i].Blue;
      }
    }
    f.indices = std::move(indices);
    if (!indexed) {
      f.rgba = gif_frame_rgba(f, anim.palette_rgb);
      Bytes().swap(f.indices);
    }
    anim.frames.push_back(std::move(f));
    have_gcb = false;
    gcb = GraphicsControlBlock{0, false, 0, NO_TRANSPARENT_COLOR};
  }
  if (anim.frames.empty()) return std::unexpected(std::string("GIF has no image"));
  return anim;
}

Bytes gif_frame_rgba(const GifFrame& frame, const Bytes& global_rgb) {
  const Bytes& table = frame.palette_rgb.empty() ? global_rgb : frame.palette_rgb;
  const std::size_t entries = std::min<std::size_t>(table.size() / 3, 256);
  // One RGBA word per index, so each pixel is a single lookup.
  std::uint8_t lut[256][4] = {};
  for (std::size_t v = 0; v < 256; ++v) {
    if (v < entries) std::memcpy(lut[v], &table[3 * v], 3);  // past the table: black
    lut[v][3] = 255;
  }
  if (frame.transparent >= 0 && frame.transparent < 256) std::memset(lut[frame.transparent], 0, 4);  // transparent black
  Bytes rgba(frame.indices.size() * 4);
  std::uint8_t* d = rgba.data();
  for (std::size_t i = 0; i < frame.indices.size(); ++i) std::memcpy(d + 4 * i, lut[frame.indices[i]], 4);
  return rgba;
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

Result<void> compose_gif(GifAnimation& anim, const CanvasSink& sink) {
  Image canvas = Image::blank(anim.width, anim.height, ColorModel::Rgba);
  // What a "restore to previous" frame covers, saved before it is drawn.
  std::vector<std::uint8_t> saved;
  for (GifFrame& f : anim.frames) {
    // Frames read with their indices get their colours only now, one at a time.
    if (f.rgba.empty() && !f.indices.empty()) {
      f.rgba = gif_frame_rgba(f, anim.palette_rgb);
      Bytes().swap(f.indices);
    }
    std::uint32_t x0 = std::min(f.left, canvas.width), x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.width, std::uint64_t{f.left} + f.width));
    std::uint32_t y0 = std::min(f.top, canvas.height), y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.height, std::uint64_t{f.top} + f.height));
    std::size_t span_bytes = std::size_t{x1 - x0} * 4;
    if (f.disposal == 3) {
      saved.resize(span_bytes * (y1 - y0));
      for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(&saved[span_bytes * (y - y0)], canvas.row(y) + 4 * std::size_t{x0}, span_bytes);
    }
    const bool first = &f == &anim.frames.front();
    if (first && f.left == 0 && f.top == 0 && f.width == canvas.width && f.height == canvas.height) {
      canvas.pixels = std::move(f.rgba);  // the first frame is the whole first canvas
    } else {
      // Rows of a frame without transparent pixels, and of the first frame (drawn on a clear
      // canvas, where a transparent pixel leaves the same zeros), are copied whole.
      const bool whole_rows = !f.has_transparency || first;
      for (std::uint32_t cy = y0; cy < y1; ++cy) {
        const std::uint8_t* s = &f.rgba[4 * std::size_t{cy - f.top} * f.width];
        std::uint8_t* d = canvas.row(cy) + 4 * std::size_t{x0};
        if (whole_rows) {
          std::memcpy(d, s, span_bytes);
          continue;
        }
        for (std::size_t x = 0; x < span_bytes; x += 4)
          if (s[x + 3]) std::memcpy(d + x, s + x, 4);
      }
    }
    // Browsers show delays of 0 and 1 hundredths as 100 ms; so do we.
    std::uint32_t delay = f.delay_cs <= 1 ? 100 : f.delay_cs * 10;
    bool last = &f == &anim.frames.back();
    if (auto ok = sink(canvas, delay, last); !ok) return ok;
    if (last) break;
    if (f.disposal == 2) {
      for (std::uint32_t y = y0; y < y1; ++y) std::memset(canvas.row(y) + 4 * std::size_t{x0}, 0, span_bytes);
    } else if (f.disposal == 3) {
      for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(canvas.row(y) + 4 * std::size_t{x0}, &saved[span_bytes * (y - y0)], span_bytes);
    }
    Bytes().swap(f.rgba);  // drawn; its memory goes back while the canvases grow
  }
  return {};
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
  auto composed = compose_gif(*anim, [&](Image& canvas, std::uint32_t delay_ms, bool last) -> Result<void> {
    pic.frames.push_back({last ? std::move(canvas) : canvas, delay_ms});
    return {};
  });
  if (!composed) return std::unexpected(composed.error());
  // A still GIF without transparency is plain RGB.
  if (!pic.animated) {
    const Image& img = pic.frames[0].image;
    bool opaque = true;
    for (std::size_t i = 3; i < img.pixels.size() && opaque; i += 4) opaque = img.pixels[i] == 255;
    if (opaque) pic.frames[0].image = select_channels(img, ColorModel::Rgb);
  }
  return pic;
}

namespace {

// LZW as GIF uses it, codes packed from the lowest bit into blocks of up to 255 bytes. The code
// size grows and the table is cleared at the same points as in giflib's encoder.
class LzwWriter {
 public:
  LzwWriter(Bytes& out, int min_bits) : out_(out), min_bits_(min_bits) {
    out_.push_back(static_cast<std::uint8_t>(min_bits));
    clear_ = 1u << min_bits;
    reset_codes();
    put(clear_);
  }
  std::uint32_t clear_code() const { return clear_; }
  // After `code` was written: the next free code, or none when the table is full (the writer
  // then clears it).
  bool full() const { return next_ >= 4095; }
  std::uint32_t take_code() { return next_++; }
  void put(std::uint32_t code) {
    acc_ |= std::uint64_t{code} << nbits_;
    nbits_ += bits_;
    while (nbits_ >= 8) {
      byte(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      nbits_ -= 8;
    }
    if (next_ >= (1u << bits_) && code <= 4095 && bits_ < 12) ++bits_;
  }
  void clear() {
    put(clear_);
    reset_codes();
  }
  void finish(std::uint32_t last) {
    put(last);
    end();
  }
  void end() {
    put(clear_ + 1);
    if (nbits_) byte(static_cast<std::uint8_t>(acc_));
    if (fill_) flush_block();
    out_.push_back(0);
  }

 private:
  void reset_codes() {
    next_ = clear_ + 2;
    bits_ = min_bits_ + 1;
  }
  void byte(std::uint8_t b) {
    block_[fill_++] = b;
    if (fill_ == 255) flush_block();
  }
  void flush_block() {
    out_.push_back(static_cast<std::uint8_t>(fill_));
    out_.insert(out_.end(), block_, block_ + fill_);
    fill_ = 0;
  }
  Bytes& out_;
  int min_bits_;
  std::uint32_t clear_ = 0, next_ = 0;
  int bits_ = 0;
  std::uint64_t acc_ = 0;
  int nbits_ = 0;
  std::uint8_t block_[255];
  std::size_t fill_ = 0;
};

// Inexact children tried per string by the lossy search (16 and 64 gave nearly the same bytes).
constexpr int kLossyBudget = 32;

// The code table: (prefix code, index) -> code in a small open-addressed hash (an entry is the
// 20-bit key above the 12-bit code), and each code's children, for the lossy search.
struct LzwTable {
  static constexpr std::uint16_t kNone = 0xFFFF;
  static constexpr std::uint32_t kSlots = 8192, kEmpty = 0xFFFFFFFF;  // prefix 4095 never occurs
  std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(kSlots, kEmpty);
  std::uint16_t first_child[4096];
  std::uint16_t sibling[4096];
  std::uint8_t last_index[4096];

  static std::uint32_t hash(std::uint32_t key) { return (key * 2654435761u) >> 19; }
  void start(std::uint32_t roots) {
    std::fill(slots.begin(), slots.end(), kEmpty);
    std::fill(first_child, first_child + roots, kNone);
  }
  std::uint32_t find(std::uint32_t code, std::uint8_t index) const {
    const std::uint32_t key = (code << 8) | index;
    for (std::uint32_t h = hash(key);; h = (h + 1) & (kSlots - 1)) {
      std::uint32_t v = slots[h];
      if (v == kEmpty) return kNone;
      if (v >> 12 == key) return v & 0xFFF;
    }
  }
  void add(std::uint32_t prefix, std::uint8_t index, std::uint32_t code) {
    const std::uint32_t key = (prefix << 8) | index;
    std::uint32_t h = hash(key);
    while (slots[h] != kEmpty) h = (h + 1) & (kSlots - 1);
    slots[h] = (key << 12) | code;
    first_child[code] = kNone;
    last_index[code] = index;
    sibling[code] = first_child[prefix];
    first_child[prefix] = static_cast<std::uint16_t>(code);
  }
};

// One frame's indices as exact LZW data.
void put_frame_lzw(Bytes& out, const Bytes& indices, int min_bits, LzwTable& table) {
  LzwWriter w(out, min_bits);
  const std::uint32_t roots = w.clear_code();
  table.start(roots);
  if (indices.empty()) {
    w.finish(w.clear_code());
    return;
  }
  const std::uint8_t mask = static_cast<std::uint8_t>(roots - 1);  // as giflib masks what it writes
  std::uint32_t cur = indices[0] & mask;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    std::uint8_t px = indices[i] & mask;
    std::uint32_t code = table.find(cur, px);
    if (code != LzwTable::kNone) {
      cur = code;
      continue;
    }
    w.put(cur);
    if (w.full()) {
      w.clear();
      table.start(roots);
    } else {
      table.add(cur, px, w.take_code());
    }
    cur = px;
  }
  w.finish(cur);
}

// The longest string of the table that can stand for the pixels from `i` on, each of its
// indices exact or within `limit` of the pixel's colour (the transparent index only exact).
// Depth first, the exact child first; `budget` bounds the inexact children tried per string.
struct LossyMatch {
  const LzwTable& table;
  const std::uint8_t* px;
  const std::uint8_t* alt;  // px itself when the frame has no alternatives
  std::size_t n;
  const std::uint32_t* close;
  std::uint32_t limit;
  int transparent;
  int budget = 0;

  std::size_t deepest(std::uint32_t code, std::size_t i, std::uint32_t& end, int depth = 0) {
    end = code;
    if (i == n) return 0;
    if (depth == 256) {
      // Deep down (long runs of one colour), only exact children, without recursion.
      std::size_t len = 0;
      for (std::uint32_t c; i + len < n && (c = table.find(end, px[i + len])) != LzwTable::kNone; ++len) end = c;
      return len;
    }
    std::size_t best = 0;
    const std::uint8_t p = px[i], a = alt[i];
    if (std::uint32_t exact = table.find(code, p); exact != LzwTable::kNone) {
      std::uint32_t e;
      best = 1 + deepest(exact, i + 1, e, depth + 1);
      end = e;
    }
    if (a != p) {
      if (std::uint32_t exact = table.find(code, a); exact != LzwTable::kNone) {
        std::uint32_t e;
        std::size_t len = 1 + deepest(exact, i + 1, e, depth + 1);
        if (len > best) best = len, end = e;
      }
    }
    // The colour shown here, for the inexact children.
    const std::uint8_t shown = p == transparent ? a : p;
    if (shown == transparent) return best;
    const std::uint32_t* row = close + std::size_t{shown} * 256;
    for (std::uint16_t c = table.first_child[code]; c != LzwTable::kNone && budget > 0; c = table.sibling[c]) {
      std::uint8_t q = table.last_index[c];
      if (q == p || q == a || q == transparent || row[q] > limit) continue;
      --budget;
      std::uint32_t e;
      std::size_t len = 1 + deepest(c, i + 1, e, depth + 1);
      if (len > best) best = len, end = e;
    }
    return best;
  }
};

// The same with a code allowed to stand for close colours: longer strings, fewer codes.
void put_frame_lzw_lossy(Bytes& out, const Bytes& indices, const Bytes& alternatives, int min_bits, LzwTable& table,
                         const std::vector<std::uint32_t>& close, std::uint32_t limit, int transparent) {
  LzwWriter w(out, min_bits);
  const std::uint32_t roots = w.clear_code();
  table.start(roots);
  // Every index is below `roots` (the code size was taken from the largest).
  const Bytes& px = indices;
  const Bytes& alt = alternatives.size() == px.size() ? alternatives : indices;
  LossyMatch m{table, px.data(), alt.data(), px.size(), close.data(), limit, transparent};
  std::size_t i = 0;
  while (i < px.size()) {
    m.budget = kLossyBudget;
    std::uint32_t end;
    std::size_t next = i + 1 + m.deepest(px[i], i + 1, end);
    w.put(end);
    if (next < px.size()) {
      if (w.full()) {
        w.clear();
        table.start(roots);
      } else {
        table.add(end, px[next], w.take_code());
      }
    }
    i = next;
  }
  w.end();
}

void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

Result<Bytes> encode_gif(const IndexedGif& in) {
  if (in.width > 0xFFFF || in.height > 0xFFFF) return std::unexpected(std::string("GIF: the picture is too large"));
  int entries = static_cast<int>(in.palette_rgb.size() / 3);
  if (entries > 256) return std::unexpected(std::string("GIF: more than 256 colours"));
  int bits = 1;
  while ((1 << bits) < entries) ++bits;
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_u16(out, in.width);
  put_u16(out, in.height);
  out.push_back(static_cast<std::uint8_t>(0x80 | 0x70 | (bits - 1)));
  // The background is the transparent entry when there is one: decoders that clear a disposed
  // frame to the background colour then show a hole there, as browsers do.
  out.push_back(static_cast<std::uint8_t>(std::max(in.transparent_index, 0)));
  out.push_back(0);
  out.insert(out.end(), in.palette_rgb.begin(), in.palette_rgb.begin() + 3 * entries);
  out.resize(out.size() + 3 * ((1u << bits) - entries), 0);
  if (in.loop_count) {
    const char app[] = "NETSCAPE2.0";
    out.insert(out.end(), {0x21, 0xFF, 11});
    out.insert(out.end(), app, app + 11);
    out.insert(out.end(), {3, 1});
    put_u16(out, *in.loop_count & 0xFFFF);
    out.push_back(0);
  }
  std::vector<std::uint32_t> close;
  if (in.lossy_distance) {
    close.resize(256 * 256, 0xFFFFFFFF);
    for (int a = 0; a < entries; ++a)
      for (int b = 0; b < entries; ++b) {
        int dr = in.palette_rgb[3 * a] - in.palette_rgb[3 * b];
        int dg = in.palette_rgb[3 * a + 1] - in.palette_rgb[3 * b + 1];
        int db = in.palette_rgb[3 * a + 2] - in.palette_rgb[3 * b + 2];
        close[std::size_t(a) * 256 + b] = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
      }
  }
  LzwTable table;
  for (const auto& f : in.frames) {
    if (f.indices.size() != std::size_t{f.width} * f.height)
      return std::unexpected(std::string("GIF: a frame's indices do not match its size"));
    int transparent = !f.uses_transparency ? -1 : f.transparent >= 0 ? f.transparent : in.transparent_index;
    // The codes need only as many bits as the frame's largest index (a frame of few colours
    // numbered low is cheaper); the table stays whole.
    int top = transparent;
    for (std::uint8_t v : f.indices) top = std::max<int>(top, v);
    if (f.alternatives.size() == f.indices.size())
      for (std::uint8_t v : f.alternatives) top = std::max<int>(top, v);
    int code_bits = 2;
    while ((1 << code_bits) <= top) ++code_bits;
    code_bits = std::min(code_bits, std::max(bits, 2));
    // A frame cleared after it is shown declares the transparent entry even when it draws none:
    // some decoders clear to the frame's own transparent colour, and to the opaque background
    // colour of the screen when it has none.
    int declared = transparent;
    if (declared < 0 && f.disposal == 2 && in.transparent_index >= 0) declared = in.transparent_index;
    out.insert(out.end(), {0x21, 0xF9, 4});
    out.push_back(static_cast<std::uint8_t>(((f.disposal & 7) << 2) | (declared >= 0 ? 1 : 0)));
    put_u16(out, f.delay_cs);
    out.push_back(static_cast<std::uint8_t>(declared >= 0 ? declared : 0xFF));  // as giflib writes "none"
    out.push_back(0);
    out.push_back(0x2C);
    put_u16(out, f.left);
    put_u16(out, f.top);
    put_u16(out, f.width);
    put_u16(out, f.height);
    out.push_back(0);
    if (in.lossy_distance)
      put_frame_lzw_lossy(out, f.indices, f.alternatives, code_bits, table, close, in.lossy_distance, transparent);
    else
      put_frame_lzw(out, f.indices, code_bits, table);
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace imgcodec
