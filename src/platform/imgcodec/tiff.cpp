// TIFF through libtiff, in memory. Reading goes through libtiff's RGBA interface, which knows
// every photometric interpretation and compression (CIELab, palettes, fax, JPEG-in-TIFF through
// the system libjpeg); pages become frames.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <tiffio.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"

namespace imgcodec {
namespace {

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
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::unique_ptr<TIFF, TiffClose> open(Stream& s, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &s);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxPixels * 4 + 1024));
  TIFF* t = TIFFClientOpenExt("memory", mode, &s, t_read, t_write, t_seek, t_close, t_size, t_map, t_unmap, opts);
  TIFFOpenOptionsFree(opts);
  return std::unique_ptr<TIFF, TiffClose>(t);
}

std::string tiff_error(const Stream& s, const char* what) {
  return s.error.empty() ? fmt::format("TIFF: {}", what) : fmt::format("TIFF: {}", s.error);
}

}  // namespace

Result<Picture> decode_tiff(std::span<const std::uint8_t> data) {
  Stream s{nullptr, data};
  auto tif = open(s, "rm");
  if (!tif) return std::unexpected(tiff_error(s, "cannot read the header"));
  Picture pic;
  pic.format = Format::Tiff;
  std::uint64_t total = 0;
  do {
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    if (auto ok = check_size(w, h, "TIFF"); !ok) return std::unexpected(ok.error());
    total += std::uint64_t{w} * h;
    if (total > kMaxPixels) return std::unexpected(std::string("TIFF pages are larger than the pixels allowed"));
    std::uint16_t photometric = PHOTOMETRIC_RGB, extra = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
    std::uint16_t spp = 1, bps = 8, planar = PLANARCONFIG_CONTIG, inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_INKSET, &inkset);
    if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && spp >= 4 && (bps == 8 || bps == 16) &&
        planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.get())) {
      // CMYK, which the RGBA interface refuses at 16 bits: read as it is (0 = no ink), at 8 bits.
      Image cmyk = Image::blank(w, h, ColorModel::Cmyk);
      std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
      if (line.size() < std::size_t{w} * spp * (bps / 8)) return std::unexpected(tiff_error(s, "bad scanline size"));
      for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) return std::unexpected(tiff_error(s, "damaged data"));
        std::uint8_t* d = cmyk.row(y);
        for (std::uint32_t x = 0; x < w; ++x)
          for (int c = 0; c < 4; ++c) {
            std::size_t i = std::size_t{x} * spp + static_cast<std::size_t>(c);
            d[4 * x + c] = bps == 8 ? line[i] : static_cast<std::uint8_t>(reinterpret_cast<std::uint16_t*>(line.data())[i] >> 8);
          }
      }
      pic.frames.push_back({std::move(cmyk), 0});
      if (pic.frames.size() == 1) {
        std::uint32_t icc_len = 0;
        void* icc = nullptr;
        if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len)
          pic.meta.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + icc_len);
      }
      continue;
    }
    std::vector<std::uint32_t> raster(std::size_t{w} * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 1))
      return std::unexpected(tiff_error(s, "cannot decode the image"));
    if (!s.error.empty()) return std::unexpected(tiff_error(s, "damaged data"));
    Image rgba = Image::blank(w, h, ColorModel::Rgba);
    for (std::size_t i = 0; i < raster.size(); ++i) {
      std::uint32_t p = raster[i];
      std::uint8_t* d = &rgba.pixels[4 * i];
      d[0] = static_cast<std::uint8_t>(TIFFGetR(p));
      d[1] = static_cast<std::uint8_t>(TIFFGetG(p));
      d[2] = static_cast<std::uint8_t>(TIFFGetB(p));
      d[3] = static_cast<std::uint8_t>(TIFFGetA(p));
    }
    bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    bool alpha = extra > 0;
    ColorModel model = gray ? (alpha ? ColorModel::GrayAlpha : ColorModel::Gray) : (alpha ? ColorModel::Rgba : ColorModel::Rgb);
    pic.frames.push_back({select_channels(rgba, model), 0});
    if (pic.frames.size() == 1) {
      std::uint32_t icc_len = 0;
      void* icc = nullptr;
      if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len)
        pic.meta.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + icc_len);
    }
  } while (TIFFReadDirectory(tif.get()));
  if (!s.error.empty() && pic.frames.empty()) return std::unexpected(tiff_error(s, "damaged file"));
  return pic;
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
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(img.depth));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(ch));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    bool gray = img.model == ColorModel::Gray || img.model == ColorModel::GrayAlpha;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (has_alpha(img.model)) {
      std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::uint16_t comp = kCompression[o.algorithm];
    TIFFSetField(t, TIFFTAG_COMPRESSION, comp);
    if (comp == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, std::clamp(o.deflate_level, 1, 9));
    if (comp == COMPRESSION_ADOBE_DEFLATE || comp == COMPRESSION_LZW)
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (frames.size() > 1) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(frames.size()));
    }
    if (page == 0 && !o.icc.empty())
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(o.icc.size()), o.icc.data());
    for (std::uint32_t y = 0; y < img.height; ++y)
      if (TIFFWriteScanline(t, img.row(y), y, 0) < 0) return std::unexpected(tiff_error(s, "write failed"));
    if (!TIFFWriteDirectory(t)) return std::unexpected(tiff_error(s, "write failed"));
  }
  tif.reset();
  if (!s.error.empty()) return std::unexpected(tiff_error(s, "write failed"));
  return out;
}

}  // namespace imgcodec
