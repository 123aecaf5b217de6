// TIFF through libtiff, in memory. Reading goes through libtiff's RGBA interface, which knows
// every photometric interpretation and compression (palettes, fax, JPEG-in-TIFF through the
// system libjpeg), except where its result is not what viewers show (CIELab goes through colour
// management, CMYK, floating-point samples and unassociated alpha are read as stored); pages
// become frames.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>
#include <tiffio.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/dynlib.h"
#include "platform/imgcodec/internal.h"
#include "platform/imgcodec/threads.h"

namespace imgcodec {
namespace {

// libtiff, with the codecs it brings (JPEG, LZMA, ZSTD, LERC, JBIG), is opened at the first TIFF.
#define KS_TIFF_FUNCTIONS(X) \
  X(TIFFClientOpenExt) X(TIFFClose) X(TIFFComputeTile) X(TIFFDefaultStripSize) X(TIFFGetField) \
  X(TIFFGetFieldDefaulted) X(TIFFGetStrileByteCountWithErr) X(TIFFGetStrileOffsetWithErr) \
  X(TIFFIsTiled) X(TIFFNumberOfStrips) X(TIFFNumberOfTiles) X(TIFFOpenOptionsAlloc) \
  X(TIFFOpenOptionsFree) X(TIFFOpenOptionsSetErrorHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFRGBAImageBegin) X(TIFFRGBAImageEnd) X(TIFFRGBAImageGet) X(TIFFRGBAImageOK) \
  X(TIFFReadDirectory) X(TIFFReadEncodedStrip) X(TIFFReadEncodedTile) X(TIFFSetField) X(TIFFStripSize) \
  X(TIFFTileSize) X(TIFFTileSize64) \
  X(TIFFVStripSize64) X(TIFFWriteDirectory) X(TIFFWriteEncodedStrip) X(TIFFWriteRawStrip)
struct Tiff {
  KS_TIFF_FUNCTIONS(KS_DL_MEMBER)
  std::string error;
};

const Tiff& tiff() {
  return opened_library<Tiff>("libtiff.so.6", "TIFF",
                              [](Tiff& lib, void* handle, const char* what) { KS_TIFF_FUNCTIONS(KS_DL_LOAD) });
}

struct Stream {
  Bytes* data;           // writing
  std::span<const std::uint8_t> in;  // reading
  std::uint64_t pos = 0;
  std::string error;
};

std::uint64_t stream_size(const Stream* s) { return s->data ? s->data->size() : s->in.size(); }

extern "C" tmsize_t t_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  std::uint64_t size = stream_size(s);
  if (s->pos >= size) return 0;
  std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - s->pos);
  const std::uint8_t* src = s->data ? s->data->data() : s->in.data();
  std::memcpy(buf, src + s->pos, take);
  s->pos += take;
  return static_cast<tmsize_t>(take);
}
extern "C" tmsize_t t_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  if (!s->data) return 0;
  std::uint64_t end = s->pos + static_cast<std::uint64_t>(n);
  if (end > s->data->size()) s->data->resize(end);
  std::memcpy(s->data->data() + s->pos, buf, static_cast<std::size_t>(n));
  s->pos = end;
  return n;
}
extern "C" toff_t t_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? stream_size(s) : 0;
  s->pos = base + off;
  return s->pos;
}
extern "C" int t_close(thandle_t) { return 0; }
extern "C" toff_t t_size(thandle_t h) { return stream_size(static_cast<Stream*>(h)); }
extern "C" int t_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void t_unmap(thandle_t, void*, toff_t) {}

extern "C" int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Stream*>(user);
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    s->error = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
  }
  return 1;
}
extern "C" int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* t) const { tiff().TIFFClose(t); }
};

std::unique_ptr<TIFF, TiffClose> open(Stream& s, const char* mode) {
  if (!tiff().error.empty()) {
    s.error = tiff().error;
    return nullptr;
  }
  TIFFOpenOptions* opts = tiff().TIFFOpenOptionsAlloc();
  tiff().TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &s);
  tiff().TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &s);
  tiff().TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxImageBytes + 1024));
  TIFF* t = tiff().TIFFClientOpenExt("memory", mode, &s, t_read, t_write, t_seek, t_close, t_size, t_map, t_unmap, opts);
  tiff().TIFFOpenOptionsFree(opts);
  return std::unique_ptr<TIFF, TiffClose>(t);
}

std::string tiff_error(const Stream& s, const char* what) {
  return s.error.empty() ? fmt::format("TIFF: {}", what) : fmt::format("TIFF: {}", s.error);
}

}  // namespace

namespace {

// The most a strip or tile of each compression can expand to, per byte stored: a PackBits run
// is 2 bytes for 128, an LZW code of at least 9 bits stands for at most 4096 bytes, a deflate
// stream reaches about 1032:1. Other compressions are only checked against the file's size.
std::uint64_t max_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 3641;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1033;
    default: return 0;
  }
}

// A header can declare any size; the strips or tiles it points at must lie in the file and be
// able to hold what they promise, before anything of that size is allocated.
Result<void> check_data_present(TIFF* tif, std::uint64_t file_size) {
  bool tiled = tiff().TIFFIsTiled(tif);
  std::uint32_t count = tiled ? tiff().TIFFNumberOfTiles(tif) : tiff().TIFFNumberOfStrips(tif);
  std::uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  std::uint32_t h = 0, rps = 0;
  tiff().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  std::uint64_t ratio = max_expansion(compression);
  std::uint64_t stored = 0, expected = 0;
  std::uint16_t spp = 1;
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  // Separate planes repeat the strips once per sample.
  std::uint32_t per_plane = !tiled && planar == PLANARCONFIG_SEPARATE && spp > 1 ? std::max(1u, count / spp) : count;
  for (std::uint32_t i = 0; i < count; ++i) {
    int err = 0;
    std::uint64_t off = tiff().TIFFGetStrileOffsetWithErr(tif, i, &err);
    std::uint64_t len = err ? 0 : tiff().TIFFGetStrileByteCountWithErr(tif, i, &err);
    if (err || off > file_size || len > file_size - off)
      return std::unexpected(std::string("TIFF data is damaged: the image data lies beyond the end of the file"));
    stored += len;
    if (tiled) {
      expected += static_cast<std::uint64_t>(tiff().TIFFTileSize64(tif));
    } else {
      std::uint64_t first = std::uint64_t{i % per_plane} * rps;
      std::uint64_t rows = rps == 0 || first >= h ? 0 : std::min<std::uint64_t>(rps, h - first);
      expected += static_cast<std::uint64_t>(tiff().TIFFVStripSize64(tif, static_cast<std::uint32_t>(rows)));
    }
  }
  if (ratio && expected > stored * ratio + std::uint64_t{count} * 1024)
    return std::unexpected(fmt::format("TIFF data is damaged: {} bytes cannot hold the image its header declares",
                                       stored));
  return {};
}

// 8-bit RGB with unassociated alpha, stored in strips: read as stored, since the RGBA interface
// would premultiply it and lose the colour of faint pixels.
bool direct_rgba(TIFF* tif) {
  std::uint16_t photometric = 0, spp = 1, bps = 0, planar = PLANARCONFIG_CONTIG, extra = 0;
  std::uint16_t* types = nullptr;
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &types);
  return photometric == PHOTOMETRIC_RGB && spp >= 4 && bps == 8 && planar == PLANARCONFIG_CONTIG &&
         !tiff().TIFFIsTiled(tif) && extra >= 1 && types && types[0] == EXTRASAMPLE_UNASSALPHA;
}

// Reads a row of tiles at a time into a band of whole stored rows; `take` turns one of them
// into the image's row. The image grows as the bands arrive.
template <typename Take>
Result<void> read_tiles(TIFF* tif, Stream& s, Image& img, std::size_t stored_row, Take take) {
  std::uint32_t tw = 0, th = 0;
  tiff().TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  tiff().TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const std::size_t px = stored_row / img.width;
  if (tw == 0 || th == 0 || px == 0) return std::unexpected(tiff_error(s, "bad tile size"));
  const std::size_t tile_row = std::size_t{tw} * px;
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tiff().TIFFTileSize(tif)));
  if (tile.size() < tile_row * th) return std::unexpected(tiff_error(s, "bad tile size"));
  th = std::min(th, img.height);
  std::vector<std::uint8_t> band(stored_row * th);
  std::size_t rb = img.row_bytes();
  for (std::uint32_t y = 0; y < img.height; y += th) {
    std::uint32_t rows = std::min(th, img.height - y);
    for (std::uint32_t x = 0; x < img.width; x += tw) {
      std::uint32_t index = tiff().TIFFComputeTile(tif, x, y, 0, 0);
      if (tiff().TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile.size())) <
          static_cast<tmsize_t>(tile_row * rows))
        return std::unexpected(tiff_error(s, "damaged data"));
      std::size_t span = std::min<std::size_t>(tw, img.width - x) * px;
      for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(&band[stored_row * r + x * px], &tile[tile_row * r], span);
    }
    img.pixels.resize(rb * (y + rows));
    for (std::uint32_t r = 0; r < rows; ++r) take(&band[stored_row * r], img.row(y + r));
  }
  return {};
}

// Reads strip by strip (or tile by tile); `take` turns one stored row into the image's row. The
// image grows as the strips arrive.
template <typename Take>
Result<void> read_strips(TIFF* tif, Stream& s, Image& img, std::size_t stored_row, Take take) {
  if (tiff().TIFFIsTiled(tif)) return read_tiles(tif, s, img, stored_row, take);
  std::uint32_t rps = 0;
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::clamp<std::uint32_t>(rps, 1, img.height);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(tiff().TIFFStripSize(tif)));
  if (buf.size() < stored_row * rps) return std::unexpected(tiff_error(s, "bad strip size"));
  std::size_t rb = img.row_bytes();
  for (std::uint32_t y = 0, strip = 0; y < img.height; y += rps, ++strip) {
    std::uint32_t rows = std::min(rps, img.height - y);
    tmsize_t got = tiff().TIFFReadEncodedStrip(tif, strip, buf.data(), static_cast<tmsize_t>(stored_row * rows));
    if (got < static_cast<tmsize_t>(stored_row * rows)) return std::unexpected(tiff_error(s, "damaged data"));
    img.pixels.resize(rb * (y + rows));
    for (std::uint32_t r = 0; r < rows; ++r) take(&buf[stored_row * r], img.row(y + r));
  }
  return {};
}

// CIELab at 8 or 16 bits in one plane, converted relative to the file's white point (D65 when
// it names none, which is what such files are written for). Null for anything else, and when
// colour management is unavailable: the RGBA interface reads it then.
std::unique_ptr<LabToSrgb> cielab_converter(TIFF* tif, std::uint16_t photometric, std::uint16_t spp,
                                            std::uint16_t bps, std::uint16_t planar) {
  std::uint16_t format = SAMPLEFORMAT_UINT;
  tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (photometric != PHOTOMETRIC_CIELAB || spp < 3 || (bps != 8 && bps != 16) || planar != PLANARCONFIG_CONTIG ||
      format != SAMPLEFORMAT_UINT)
    return nullptr;
  double x = 0.3127, y = 0.3290;
  float* white = nullptr;
  if (tiff().TIFFGetField(tif, TIFFTAG_WHITEPOINT, &white) && white && white[1] > 0) x = white[0], y = white[1];
  return LabToSrgb::open(x, y);
}

// A colour premultiplied by its alpha, straight again (a clear pixel's colour is black).
std::uint8_t straight(std::uint32_t colour, std::uint32_t alpha) {
  return alpha ? static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (colour * 255 + alpha / 2) / alpha)) : 0;
}

// Anything else through libtiff's RGBA interface, a strip (or a row of tiles) at a time, rows
// in the order they are stored (the orientation is applied afterwards, for every path alike).
Result<void> read_rgba(TIFF* tif, Stream& s, Image& img, std::uint16_t orientation, bool premultiplied) {
  char emsg[1024] = {0};
  TIFFRGBAImage rgba;
  if (!tiff().TIFFRGBAImageOK(tif, emsg) || !tiff().TIFFRGBAImageBegin(&rgba, tif, 1, emsg))
    return std::unexpected(s.error.empty() ? fmt::format("TIFF: {}", emsg) : tiff_error(s, emsg));
  rgba.req_orientation = orientation;
  std::uint32_t chunk = 0;
  if (tiff().TIFFIsTiled(tif)) tiff().TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
  else tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
  chunk = std::clamp<std::uint32_t>(chunk, 1, img.height);
  std::vector<std::uint32_t> raster;
  int ch = img.channels();
  bool gray = ch <= 2, alpha = has_alpha(img.model);
  Result<void> result;
  for (std::uint32_t y = 0; y < img.height && result; y += chunk) {
    std::uint32_t rows = std::min(chunk, img.height - y);
    raster.assign(std::size_t{img.width} * rows, 0);
    rgba.row_offset = static_cast<int>(y);
    rgba.col_offset = 0;
    if (!tiff().TIFFRGBAImageGet(&rgba, raster.data(), img.width, rows) || !s.error.empty()) {
      result = std::unexpected(tiff_error(s, "cannot decode the image"));
      break;
    }
    img.pixels.resize(img.row_bytes() * (y + rows));
    std::uint8_t* d = img.row(y);
    for (std::uint32_t p : raster) {
      std::uint32_t a = TIFFGetA(p);
      std::uint32_t c[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
      if (premultiplied && a < 255)
        for (std::uint32_t& v : c) v = straight(v, a);
      if (gray) {
        *d++ = static_cast<std::uint8_t>(c[0]);
      } else {
        for (std::uint32_t v : c) *d++ = static_cast<std::uint8_t>(v);
      }
      if (alpha) *d++ = static_cast<std::uint8_t>(a);
    }
  }
  tiff().TIFFRGBAImageEnd(&rgba);
  return result;
}

// One floating-point sample (16, 32 or 64 bits, in the machine's order once libtiff has read
// it) as 8 bits: 0 to 1 is black to full, as viewers show such files; outside is clipped.
std::uint8_t float_sample(const std::uint8_t* p, std::uint16_t bps) {
  double v;
  if (bps == 64) {
    std::memcpy(&v, p, 8);
  } else if (bps == 32) {
    float f;
    std::memcpy(&f, p, 4);
    v = f;
  } else {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    int exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    v = exp == 0 ? std::ldexp(mant, -24) : exp == 31 ? (mant ? 0.0 : INFINITY) : std::ldexp(mant | 0x400, exp - 25);
    if (h & 0x8000) v = -v;
  }
  if (!(v > 0)) return 0;  // NaN too
  return v >= 1 ? 255 : static_cast<std::uint8_t>(v * 255 + 0.5);
}

}  // namespace

Result<Picture> decode_tiff(std::span<const std::uint8_t> data, std::size_t max_pages) {
  Stream s{nullptr, data};
  auto tif = open(s, "rm");
  if (!tif) return std::unexpected(tiff_error(s, "cannot read the header"));
  Picture pic;
  pic.format = Format::Tiff;
  std::uint64_t total = 0;
  do {
    TIFF* t = tif.get();
    std::uint32_t w = 0, h = 0;
    tiff().TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    tiff().TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    if (auto ok = check_size(w, h, "TIFF"); !ok) return std::unexpected(ok.error());
    total += std::uint64_t{w} * h * 4;
    if (auto ok = check_memory(total, "TIFF"); !ok) return std::unexpected(ok.error());
    if (auto ok = check_data_present(t, data.size()); !ok) return std::unexpected(ok.error());
    std::uint16_t photometric = PHOTOMETRIC_RGB, extra = 0, orientation = ORIENTATION_TOPLEFT;
    std::uint16_t* extra_types = nullptr;
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
    std::uint16_t spp = 1, bps = 8, planar = PLANARCONFIG_CONTIG, inkset = INKSET_CMYK;
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    tiff().TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
    Image img;
    img.width = w;
    img.height = h;
    Result<void> read;
    if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && spp >= 4 && (bps == 8 || bps == 16) &&
        planar == PLANARCONFIG_CONTIG) {
      // CMYK, which the RGBA interface refuses at 16 bits: read as it is (0 = no ink), at 8 bits.
      img.model = ColorModel::Cmyk;
      read = read_strips(t, s, img, std::size_t{w} * spp * (bps / 8), [&](const std::uint8_t* src, std::uint8_t* d) {
        for (std::uint32_t x = 0; x < w; ++x)
          for (int c = 0; c < 4; ++c) {
            std::size_t i = std::size_t{x} * spp + static_cast<std::size_t>(c);
            if (bps == 8) {
              d[4 * x + c] = src[i];
            } else {
              std::uint16_t wide;
              std::memcpy(&wide, src + 2 * i, 2);
              d[4 * x + c] = static_cast<std::uint8_t>(wide >> 8);
            }
          }
      });
    } else if (std::uint16_t format = SAMPLEFORMAT_UINT;
               tiff().TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format) && format == SAMPLEFORMAT_IEEEFP &&
               (bps == 16 || bps == 32 || bps == 64) && planar == PLANARCONFIG_CONTIG &&
               (photometric == PHOTOMETRIC_MINISBLACK || (photometric == PHOTOMETRIC_RGB && spp >= 3))) {
      // Floating-point samples, which the RGBA interface refuses: read as stored, at 8 bits.
      bool gray = photometric == PHOTOMETRIC_MINISBLACK;
      int colours = gray ? 1 : 3;
      bool alpha = spp > colours && extra > 0;
      bool associated = alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
      img.model = gray ? (alpha ? ColorModel::GrayAlpha : ColorModel::Gray) : (alpha ? ColorModel::Rgba : ColorModel::Rgb);
      const int ch = colours + (alpha ? 1 : 0);
      const std::size_t bytes = bps / 8;
      read = read_strips(t, s, img, std::size_t{w} * spp * bytes, [&](const std::uint8_t* src, std::uint8_t* d) {
        for (std::uint32_t x = 0; x < w; ++x, d += ch) {
          const std::uint8_t* px = src + std::size_t{x} * spp * bytes;
          for (int c = 0; c < ch; ++c) d[c] = float_sample(px + c * bytes, bps);
          if (associated && d[colours] < 255)
            for (int c = 0; c < colours; ++c)
              d[c] = straight(d[c], d[colours]);
        }
      });
    } else if (std::unique_ptr<LabToSrgb> lab = cielab_converter(t, photometric, spp, bps, planar)) {
      // CIELab through colour management: the RGBA interface's own display model gives a cast.
      bool alpha = spp > 3 && extra > 0;
      img.model = alpha ? ColorModel::Rgba : ColorModel::Rgb;
      std::vector<double> row(std::size_t{w} * 3);
      std::vector<std::uint8_t> rgb(std::size_t{w} * 3);
      read = read_strips(t, s, img, std::size_t{w} * spp * (bps / 8), [&](const std::uint8_t* src, std::uint8_t* d) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::size_t i = std::size_t{x} * spp;
          double* out = &row[3 * std::size_t{x}];
          if (bps == 8) {
            out[0] = src[i] * 100.0 / 255.0;
            out[1] = static_cast<std::int8_t>(src[i + 1]);
            out[2] = static_cast<std::int8_t>(src[i + 2]);
          } else {
            std::uint16_t v[3];
            std::memcpy(v, src + 2 * i, sizeof v);
            out[0] = v[0] * 100.0 / 65535.0;
            out[1] = static_cast<std::int16_t>(v[1]) / 256.0;
            out[2] = static_cast<std::int16_t>(v[2]) / 256.0;
          }
        }
        lab->convert(row.data(), rgb.data(), w);
        for (std::uint32_t x = 0; x < w; ++x) {
          std::memcpy(d, &rgb[3 * std::size_t{x}], 3);
          d += 3;
          if (!alpha) continue;
          std::size_t i = std::size_t{x} * spp + 3;
          *d++ = bps == 8 ? src[i] : src[2 * i + (std::endian::native == std::endian::little ? 1 : 0)];
        }
      });
    } else if (direct_rgba(t)) {
      img.model = ColorModel::Rgba;
      read = read_strips(t, s, img, std::size_t{w} * spp, [&](const std::uint8_t* src, std::uint8_t* d) {
        for (std::uint32_t x = 0; x < w; ++x) std::memcpy(d + 4 * x, src + std::size_t{x} * spp, 4);
      });
    } else {
      bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
      bool alpha = extra > 0;
      img.model = gray ? (alpha ? ColorModel::GrayAlpha : ColorModel::Gray) : (alpha ? ColorModel::Rgba : ColorModel::Rgb);
      // The RGBA interface hands out premultiplied colour: associated alpha as stored, and
      // unassociated alpha of colour images multiplied in (grey it leaves as stored).
      std::uint16_t kind = alpha && extra_types ? extra_types[0] : EXTRASAMPLE_UNSPECIFIED;
      bool premultiplied = kind == EXTRASAMPLE_ASSOCALPHA || (kind == EXTRASAMPLE_UNASSALPHA && !gray);
      read = read_rgba(t, s, img, orientation, premultiplied);
    }
    if (!read) return std::unexpected(read.error());
    if (!s.error.empty()) return std::unexpected(tiff_error(s, "damaged data"));
    if (img.pixels.size() != img.row_bytes() * h) return std::unexpected(tiff_error(s, "damaged data"));
    pic.frames.push_back({apply_orientation(img, orientation), 0});
    if (pic.frames.size() == 1) {
      std::uint32_t icc_len = 0;
      void* icc = nullptr;
      if (tiff().TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len)
        pic.meta.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + icc_len);
    }
  } while ((!max_pages || pic.frames.size() < max_pages) && tiff().TIFFReadDirectory(tif.get()));
  // A page that cannot be reached (a file cut short after its first pages) is damage, as in
  // every other type: the picture is refused rather than handed back with pages missing.
  if (!s.error.empty()) return std::unexpected(tiff_error(s, "damaged file"));
  return pic;
}

constexpr std::size_t kTiffStripBytes = std::size_t{64} << 10;

// The horizontal predictor on one strip of 8- or 16-bit samples (16-bit in the native order the
// file is written in): each sample becomes its difference from the one a pixel to its left.
void predict_rows(std::uint8_t* rows, std::uint32_t count, std::size_t row_bytes, int channels, int depth) {
  for (std::uint32_t r = 0; r < count; ++r) {
    std::uint8_t* p = rows + r * row_bytes;
    if (depth == 8) {
      for (std::size_t x = row_bytes; x-- > static_cast<std::size_t>(channels);) p[x] = static_cast<std::uint8_t>(p[x] - p[x - channels]);
      continue;
    }
    for (std::size_t x = row_bytes / 2; x-- > static_cast<std::size_t>(channels);) {
      std::uint16_t a, b;
      std::memcpy(&a, p + 2 * x, 2);
      std::memcpy(&b, p + 2 * (x - channels), 2);
      a = static_cast<std::uint16_t>(a - b);
      std::memcpy(p + 2 * x, &a, 2);
    }
  }
}

// Every strip of a page, predicted and compressed on several threads with libdeflate: the
// zlib streams libtiff would write one after another. Empty when any could not be made.
std::vector<Bytes> deflate_strips(const Image& img, std::uint32_t rows_per_strip, int level) {
  std::size_t count = (std::size_t{img.height} + rows_per_strip - 1) / rows_per_strip, row_bytes = img.row_bytes();
  if (count == 0) return {};
  std::vector<Bytes> strips(count);
  std::atomic<std::size_t> next{0};
  // A thread for every four strips at the most: a thread and its compressor's first use cost
  // about what compressing a strip or two does.
  run_threads(std::min<std::size_t>((count + 3) / 4, cores()) - 1, [&] {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                    libdeflate_free_compressor);
    if (!c) return;  // the other threads take its share
    try {
      Bytes rows;
      for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        std::uint32_t y = static_cast<std::uint32_t>(i * rows_per_strip), n = std::min(rows_per_strip, img.height - y);
        rows.assign(img.row(y), img.row(y) + row_bytes * n);
        predict_rows(rows.data(), n, row_bytes, img.channels(), img.depth);
        Bytes z(libdeflate_zlib_compress_bound(c.get(), rows.size()));
        z.resize(libdeflate_zlib_compress(c.get(), rows.data(), rows.size(), z.data(), z.size()));
        strips[i] = std::move(z);
      }
    } catch (const std::bad_alloc&) {
    }
  });
  for (const Bytes& z : strips)
    if (z.empty()) return {};
  return strips;
}

Result<Bytes> encode_tiff(const std::vector<Frame>& frames, const TiffOptions& o) {
  static const std::uint16_t kCompression[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                               COMPRESSION_PACKBITS};
  if (o.algorithm < 0 || o.algorithm > 3) return std::unexpected(fmt::format("TIFF: unknown method {}", o.algorithm));
  Bytes out;
  Stream s{&out, {}};
  auto tif = open(s, "w");
  if (!tif) return std::unexpected(tiff_error(s, "cannot start writing"));
  for (std::size_t page = 0; page < frames.size(); ++page) {
    Image img = frames[page].image;
    if (img.model == ColorModel::Cmyk) img = to_rgb(img);
    TIFF* t = tif.get();
    int ch = img.channels();
    tiff().TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    tiff().TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    tiff().TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(img.depth));
    tiff().TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(ch));
    tiff().TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    bool gray = img.model == ColorModel::Gray || img.model == ColorModel::GrayAlpha;
    tiff().TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (has_alpha(img.model)) {
      std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      tiff().TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::uint16_t comp = kCompression[o.algorithm];
    tiff().TIFFSetField(t, TIFFTAG_COMPRESSION, comp);
    if (comp == COMPRESSION_ADOBE_DEFLATE) tiff().TIFFSetField(t, TIFFTAG_ZIPQUALITY, std::clamp(o.deflate_level, 1, 9));
    if (comp == COMPRESSION_ADOBE_DEFLATE || comp == COMPRESSION_LZW)
      tiff().TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Each strip is compressed on its own: libtiff's default of about 8 KiB (a row or two of a
    // photograph) costs Deflate much of its window, so compressed strips hold about 64 KiB
    // (256 KiB gained another 0.5 to 2 % for a twentieth more time).
    std::uint32_t rows_per_strip = tiff().TIFFDefaultStripSize(t, 0);
    if (comp != COMPRESSION_NONE) {
      std::size_t rows = kTiffStripBytes / std::max<std::size_t>(1, img.row_bytes());
      rows_per_strip = static_cast<std::uint32_t>(std::clamp<std::size_t>(rows, 1, std::max(1u, img.height)));
    }
    tiff().TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (frames.size() > 1) {
      tiff().TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      tiff().TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(frames.size()));
    }
    if (page == 0 && !o.icc.empty())
      tiff().TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(o.icc.size()), o.icc.data());
    // Deflate strips are compressed here, side by side; the other methods by libtiff, a whole
    // strip at a time.
    std::vector<Bytes> strips;
    if (comp == COMPRESSION_ADOBE_DEFLATE && (img.depth == 8 || img.depth == 16)) {
      // libtiff asks libdeflate for one level more from 6 up, to match zlib's bytes: the same here
      // gives the file libtiff writes.
      int level = std::clamp(o.deflate_level, 1, 9);
      strips = deflate_strips(img, rows_per_strip, level >= 6 ? level + 1 : level);
    }
    for (std::size_t n = 0; n < strips.size(); ++n)
      if (tiff().TIFFWriteRawStrip(t, static_cast<std::uint32_t>(n), strips[n].data(),
                                   static_cast<tmsize_t>(strips[n].size())) < 0)
        return std::unexpected(tiff_error(s, "write failed"));
    // The rows are contiguous and `img` is this page's own copy, which libtiff may change.
    if (strips.empty())
      for (std::uint32_t y = 0, n = 0; y < img.height; y += rows_per_strip, ++n) {
        std::size_t bytes = img.row_bytes() * std::min(rows_per_strip, img.height - y);
        if (tiff().TIFFWriteEncodedStrip(t, n, img.row(y), static_cast<tmsize_t>(bytes)) < 0)
          return std::unexpected(tiff_error(s, "write failed"));
      }
    if (!tiff().TIFFWriteDirectory(t)) return std::unexpected(tiff_error(s, "write failed"));
  }
  tif.reset();
  if (!s.error.empty()) return std::unexpected(tiff_error(s, "write failed"));
  return out;
}

}  // namespace imgcodec
