// The decoders on files made to show one fault each: TIFF alpha, orientation and pages, the
// damage viewers tolerate and the damage they do not, scan counts, and memory that must follow
// the data present rather than what a header claims. Results are compared with ImageMagick's
// reading of the same file where that is the question.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/dimensions.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::memory_rise_mib;
using image_test::run;
using image_test::Scratch;
using imgcodec::Bytes;
using imgcodec::ColorModel;
using imgcodec::Image;

// --- TIFF written with libtiff itself ---

struct TiffPage {
  std::uint32_t width = 16, height = 16;
  std::uint16_t spp = 3;
  std::uint16_t alpha_kind = 0;  // EXTRASAMPLE_* when spp is 4
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  bool tiled = false;
  Bytes pixels;  // width * height * spp, as stored
};

// `mode` is libtiff's: "b" big-endian, "8" BigTIFF.
std::string write_tiff(const Scratch& dir, const std::string& name, const std::vector<TiffPage>& pages,
                       const char* mode = "w") {
  std::string path = dir.path(name);
  TIFF* t = TIFFOpen(path.c_str(), mode);
  for (const TiffPage& p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, p.orientation);
    if (p.alpha_kind) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &p.alpha_kind);
    std::size_t row = std::size_t{p.width} * p.spp;
    if (p.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
      Bytes tile(16 * 16 * p.spp, 0);
      for (std::uint32_t ty = 0; ty < p.height; ty += 16)
        for (std::uint32_t tx = 0; tx < p.width; tx += 16) {
          for (std::uint32_t y = 0; y < 16 && ty + y < p.height; ++y)
            for (std::uint32_t x = 0; x < 16 && tx + x < p.width; ++x)
              std::memcpy(&tile[(y * 16 + x) * p.spp], &p.pixels[(ty + y) * row + (tx + x) * p.spp], p.spp);
          TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
      for (std::uint32_t y = 0; y < p.height; ++y)
        TIFFWriteScanline(t, const_cast<std::uint8_t*>(&p.pixels[y * row]), y, 0);
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return path;
}

TiffPage filled(std::uint16_t spp, std::vector<std::uint8_t> px) {
  TiffPage p;
  p.spp = spp;
  for (std::uint32_t i = 0; i < p.width * p.height; ++i) p.pixels.insert(p.pixels.end(), px.begin(), px.end());
  return p;
}

// Straight alpha comes out as stored; premultiplied (associated) alpha is divided out. libtiff's
// RGBA reading premultiplies both, which used to darken every translucent pixel.
TEST(TiffAlpha, ComesOutStraight) {
  struct Case {
    const char* name;
    std::uint16_t kind;
    bool tiled;
    std::vector<std::uint8_t> stored, expected;
    int tolerance;
  };
  const Case cases[] = {
      {"unassociated", EXTRASAMPLE_UNASSALPHA, false, {255, 0, 0, 128}, {255, 0, 0, 128}, 0},
      {"unassociated, faint", EXTRASAMPLE_UNASSALPHA, false, {200, 100, 50, 10}, {200, 100, 50, 10}, 0},
      {"unassociated, tiled", EXTRASAMPLE_UNASSALPHA, true, {255, 0, 0, 128}, {255, 0, 0, 128}, 1},
      {"associated", EXTRASAMPLE_ASSOCALPHA, false, {128, 64, 0, 128}, {255, 128, 0, 128}, 1},
  };
  Scratch dir;
  for (const Case& c : cases) {
    TiffPage page = filled(4, c.stored);
    page.alpha_kind = c.kind;
    page.tiled = c.tiled;
    auto pic = imgcodec::decode_file(write_tiff(dir, "a.tiff", {page}));
    ASSERT_TRUE(pic) << c.name << ": " << pic.error();
    const Image& img = pic->frames[0].image;
    ASSERT_EQ(img.model, ColorModel::Rgba) << c.name;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(img.row(5)[4 * 7 + k], c.expected[k], c.tolerance) << c.name << " sample " << k;
  }
}

// Every orientation tag gives the picture ImageMagick shows after turning it upright.
TEST(TiffOrientation, MatchesAnUprightReading) {
  Scratch dir;
  TiffPage page;
  page.width = 5;
  page.height = 3;
  for (std::uint32_t i = 0; i < 15; ++i) page.pixels.insert(page.pixels.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i * 16), 7});
  for (std::uint16_t o = 1; o <= 8; ++o) {
    page.orientation = o;
    std::string path = write_tiff(dir, "o.tiff", {page});
    auto pic = imgcodec::decode_file(path);
    ASSERT_TRUE(pic) << pic.error();
    const Image& img = pic->frames[0].image;
    std::string upright = run("convert '" + path + "' -auto-orient -format '%w %h\\n' -write info:- rgb:-");
    std::size_t nl = upright.find('\n');
    ASSERT_NE(nl, std::string::npos) << upright;
    EXPECT_EQ(upright.substr(0, nl), std::to_string(img.width) + " " + std::to_string(img.height)) << "orientation " << o;
    EXPECT_EQ(upright.substr(nl + 1), std::string(img.pixels.begin(), img.pixels.end())) << "orientation " << o;
  }
}

// A multi-page file cut short after its first page is damaged, not a shorter document.
TEST(TiffPages, CutShortIsAnError) {
  Scratch dir;
  std::vector<TiffPage> pages;
  for (std::uint8_t v : {40, 120, 200}) pages.push_back(filled(3, {v, v, v}));
  Bytes full = *imgcodec::read_file(write_tiff(dir, "pages.tiff", pages));
  auto whole = imgcodec::decode(full);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->frames.size(), 3u);
  for (double cut : {0.5, 0.75, 0.97}) {
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * cut));
    auto pic = imgcodec::decode(part);
    EXPECT_FALSE(pic) << "cut at " << cut << " gave " << pic->frames.size() << " pages";
  }
}

// A conversion that keeps one page reads only the first: a large second page (a fax page of
// 13000x13000, a few bytes in the file) neither costs its memory nor has the file refused as
// too large, as it is when every page is decoded.
TEST(TiffPages, OnlyTheFirstIsDecodedForOnePage) {
  Scratch dir;
  std::string path = dir.path("two.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TiffPage first = filled(3, {40, 120, 200});
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, first.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, first.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  for (std::uint32_t y = 0; y < first.height; ++y) TIFFWriteScanline(t, &first.pixels[y * first.width * 3], y, 0);
  TIFFWriteDirectory(t);
  const std::uint32_t side = 13000;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
  Bytes white(side / 8, 0);
  for (std::uint32_t y = 0; y < side; ++y) TIFFWriteScanline(t, white.data(), y, 0);
  TIFFWriteDirectory(t);
  TIFFClose(t);
  ASSERT_FALSE(imgcodec::decode(*imgcodec::read_file(path)));  // both pages: beyond the allowance
  for (const char* target : {"jpeg", "png", "webp", "gif"}) {
    std::string out = dir.path(std::string("out.") + target);
    auto r = imgcomp::convert_image_file(path, out, {}, *commands::image_format_code(target));
    ASSERT_TRUE(r) << target << ": " << r.error().display();
    EXPECT_EQ(run("identify -format '%w %h %n' '" + out + "'"), "16 16 1") << target;
  }
}

// Either byte order, classic or BigTIFF: the pixels are read and the header gives the size.
TEST(TiffContainer, EveryByteOrderAndOffsetSize) {
  Scratch dir;
  TiffPage page;  // 24x16, (10, 20, 30) in its first 16 rows' worth of pixels, grey after
  page.width = 24;
  for (std::uint32_t i = 0; i < 24 * 16; ++i)
    page.pixels.insert(page.pixels.end(), {std::uint8_t(i < 256 ? 10 : 200), std::uint8_t(i < 256 ? 20 : 200),
                                           std::uint8_t(i < 256 ? 30 : 200)});
  for (const char* mode : {"wl", "wb", "w8l", "w8b"}) {
    std::string in = write_tiff(dir, std::string("in-") + mode + ".tif", {page}, mode);
    auto size = imgcodec::read_dimensions(in);
    ASSERT_TRUE(size) << mode << ": " << size.error();
    EXPECT_EQ(*size, imgcodec::Dimensions(24, 16)) << mode;
    std::string out = dir.path(std::string("out-") + mode + ".png");
    auto r = imgcomp::convert_image_file(in, out, {}, imgcomp::ImageFormatCode::Png);
    ASSERT_TRUE(r) << mode << ": " << r.error().display();
    EXPECT_EQ(run("convert '" + out + "' -format '%[pixel:p{0,0}] %[pixel:p{23,15}]' info:"),
              "srgb(10,20,30) srgb(200,200,200)")
        << mode;
  }
}

// Floating-point samples, which libtiff's RGBA reading refuses: 0 to 1 is black to full, values
// outside are clipped, in every width a writer uses (16-bit halves included), in strips or tiles.
TEST(TiffFloat, ReadAtEightBits) {
  struct Case {
    std::uint16_t bps, photometric, spp;
    std::vector<double> samples;  // one row
    std::vector<std::uint8_t> expected;
    bool tiled = false;  // in tiles of 16x16, the row spanning more than one
  };
  std::vector<double> ramp;  // 18 grey pixels: two tiles across
  std::vector<std::uint8_t> ramp8;
  for (int k = 0; k < 18; ++k) ramp.push_back(k / 17.0), ramp8.push_back(static_cast<std::uint8_t>(15 * k));
  const Case cases[] = {
      {32, PHOTOMETRIC_RGB, 3, {0, 0.5, 1, 2, -1, 0.25}, {0, 128, 255, 255, 0, 64}},
      {16, PHOTOMETRIC_RGB, 4, {1, 0.5, 0, 1, 0.25, 0, 1, 0.5}, {255, 128, 0, 255, 64, 0, 255, 128}},
      {64, PHOTOMETRIC_MINISBLACK, 1, {0.75, 0.1}, {191, 26}},
      {32, PHOTOMETRIC_RGB, 3, {0, 0.5, 1, 2, -1, 0.25}, {0, 128, 255, 255, 0, 64}, true},
      {32, PHOTOMETRIC_MINISBLACK, 1, ramp, ramp8, true},
  };
  Scratch dir;
  for (const Case& c : cases) {
    std::string path = dir.path("float" + std::to_string(c.bps) + ".tif");
    const std::uint32_t width = static_cast<std::uint32_t>(c.samples.size() / c.spp);
    Bytes row;
    for (double v : c.samples) {
      std::uint8_t b[8];
      if (c.bps == 64) {
        std::memcpy(b, &v, 8);
      } else if (c.bps == 32) {
        float f = static_cast<float>(v);
        std::memcpy(b, &f, 4);
      } else {
        // The few halves used here: 0, 0.25, 0.5, 1.
        std::uint16_t h = v == 0 ? 0 : v == 0.25 ? 0x3400 : v == 0.5 ? 0x3800 : 0x3C00;
        std::memcpy(b, &h, 2);
      }
      row.insert(row.end(), b, b + c.bps / 8);
    }
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (c.spp == 4) {
      std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (c.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
      const std::size_t px = std::size_t{c.spp} * c.bps / 8;
      for (std::uint32_t x = 0; x < width; x += 16) {
        Bytes tile(16 * 16 * px, 0);
        std::memcpy(tile.data(), &row[x * px], std::min<std::size_t>(16, width - x) * px);
        TIFFWriteTile(t, tile.data(), x, 0, 0, 0);
      }
    } else {
      TIFFWriteScanline(t, row.data(), 0, 0);
    }
    TIFFClose(t);
    const std::string name = std::to_string(c.bps) + (c.tiled ? " bits, tiled" : " bits");
    auto pic = imgcodec::decode(*imgcodec::read_file(path));
    ASSERT_TRUE(pic) << name << ": " << pic.error();
    EXPECT_EQ(pic->frames[0].image.pixels, Bytes(c.expected.begin(), c.expected.end())) << name;
  }
}

// CMYK read as stored, at 8 and 16 bits: a page in tiles (partial ones at the right and the
// bottom) gives the pixels of the same page in strips.
// CIELab samples against the textbook conversion (L*a*b* relative to D65, to XYZ, to sRGB),
// worked out by hand for each patch: at 16 bits (a* and b* in 1/256) and at 8 bits.
TEST(TiffCielab, ColoursOfTheTextbookConversion) {
  struct Patch {
    double l, a, b;
    int rgb[3];
  };
  const Patch patches[] = {{100, 0, 0, {255, 255, 255}}, {50, 20, -30, {127, 110, 170}}, {90, -10, 60, {244, 229, 107}},
                           {30, 40, 20, {130, 37, 42}},   {60, -30, -10, {45, 160, 161}}, {20, 0, 0, {48, 48, 48}}};
  const std::uint32_t w = std::size(patches);
  Scratch dir;
  for (std::uint16_t bps : {16, 8}) {
    std::string path = dir.path("lab" + std::to_string(bps) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    Bytes row(w * 3 * bps / 8);
    for (std::uint32_t x = 0; x < w; ++x) {
      const Patch& p = patches[x];
      if (bps == 16) {
        std::uint16_t v[3] = {static_cast<std::uint16_t>(std::lround(p.l * 65535 / 100)),
                              static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(p.a * 256))),
                              static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(p.b * 256)))};
        std::memcpy(&row[6 * x], v, sizeof v);
      } else {
        row[3 * x] = static_cast<std::uint8_t>(std::lround(p.l * 255 / 100));
        row[3 * x + 1] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(p.a)));
        row[3 * x + 2] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(p.b)));
      }
    }
    TIFFWriteScanline(t, row.data(), 0, 0);
    TIFFClose(t);
    auto pic = imgcodec::decode(*imgcodec::read_file(path));
    ASSERT_TRUE(pic) << pic.error();
    const Image& img = pic->frames[0].image;
    ASSERT_EQ(img.model, ColorModel::Rgb);
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(img.pixels[3 * x + c], patches[x].rgb[c], 3) << bps << " bits, patch " << x << ", channel " << c;
  }
}

// The corpus photograph in CIELab: its mean colour is the textbook conversion's, with no cast.
TEST(TiffCielab, CorpusPhotoHasNoCast) {
  auto pic = imgcodec::decode(*imgcodec::read_file(image_test::corpus("tiff/cielab-16bit-lzw_400x266.tiff")));
  ASSERT_TRUE(pic) << pic.error();
  const Image& img = pic->frames[0].image;
  int ch = img.channels();
  ASSERT_GE(ch, 3);
  double sum[3] = {0, 0, 0};
  std::size_t n = std::size_t{img.width} * img.height;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += img.pixels[i * ch + c];
  const double expected[3] = {90.6, 113.5, 65.1};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c] / n, expected[c], 2.0) << "channel " << c;
}

TEST(TiffCmyk, TilesReadAsStrips) {
  Scratch dir;
  const std::uint32_t w = 20, h = 18;
  for (std::uint16_t bps : {8, 16}) {
    const std::size_t px = 4 * bps / 8;
    Bytes pixels(w * h * px);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    std::vector<Bytes> decoded;
    for (bool tiled : {false, true}) {
      std::string path = dir.path(std::string("cmyk") + (tiled ? "-tiled" : "") + ".tif");
      TIFF* t = TIFFOpen(path.c_str(), "w");
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        for (std::uint32_t ty = 0; ty < h; ty += 16)
          for (std::uint32_t tx = 0; tx < w; tx += 16) {
            Bytes tile(16 * 16 * px, 0);
            for (std::uint32_t y = 0; y < 16 && ty + y < h; ++y)
              std::memcpy(&tile[y * 16 * px], &pixels[((ty + y) * w + tx) * px], std::min<std::size_t>(16, w - tx) * px);
            TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
          }
      } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
        for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, &pixels[y * w * px], y, 0);
      }
      TIFFClose(t);
      auto pic = imgcodec::decode(*imgcodec::read_file(path));
      ASSERT_TRUE(pic) << bps << " bits" << (tiled ? ", tiled: " : ": ") << pic.error();
      EXPECT_EQ(pic->frames[0].image.model, ColorModel::Cmyk) << bps << " bits";
      decoded.push_back(pic->frames[0].image.pixels);
    }
    EXPECT_EQ(decoded[0], decoded[1]) << bps << " bits";
  }
}

// --- Damage that viewers tolerate, and damage they do not ---

Bytes small_jpeg(bool progressive) {
  Image img = Image::blank(16, 16, ColorModel::Rgb);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  imgcodec::JpegOptions o;
  o.progressive = progressive;
  return *imgcodec::encode_jpeg(img, o);
}

// Bytes that belong to no segment ("extraneous bytes before marker"): between two segments, and
// after the scan data where the decoder's read-ahead does not swallow them.
TEST(Recoverable, JpegWithStrayBytes) {
  Bytes clean = small_jpeg(false);
  auto a = imgcodec::decode(clean);
  ASSERT_TRUE(a) << a.error();
  std::size_t sos = 0;
  while (sos + 1 < clean.size() && !(clean[sos] == 0xFF && clean[sos + 1] == 0xDA)) ++sos;
  Bytes before_scan = clean, before_end = clean;
  before_scan.insert(before_scan.begin() + static_cast<std::ptrdiff_t>(sos), 0x2A);
  before_end.insert(before_end.end() - 2, 16, 0x2A);
  for (const Bytes& stray : {before_scan, before_end}) {
    auto b = imgcodec::decode(stray);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->frames[0].image.pixels, b->frames[0].image.pixels);
  }
  // Scan data cut short is still refused.
  Bytes cut(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(clean.size() * 3 / 4));
  cut.insert(cut.end(), {0xFF, 0xD9});
  auto c = imgcodec::decode(cut);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("damaged"), std::string::npos) << c.error();
}

// A profile split over APP2 segments is read as viewers read it: the parts in any order, but
// each number of the count once, all saying the same count; otherwise there is no profile (the
// pieces would make a damaged one).
TEST(JpegProfile, IsWholeOrNone) {
  Bytes profile(3000);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7);
  auto part = [&](int seq, int count) {
    Bytes data = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, static_cast<std::uint8_t>(seq),
                  static_cast<std::uint8_t>(count)};
    data.insert(data.end(), profile.begin() + (seq - 1) * 1000, profile.begin() + seq * 1000);
    return imgcodec::JpegMarker{0xE2, data};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> parts;  // number, count
    bool whole;
  };
  for (const Case& c : {Case{"in order", {{1, 3}, {2, 3}, {3, 3}}, true},
                        Case{"out of order", {{3, 3}, {1, 3}, {2, 3}}, true},
                        Case{"a part missing", {{1, 3}, {3, 3}}, false},
                        Case{"a part twice", {{1, 3}, {1, 3}, {2, 3}, {3, 3}}, false},
                        Case{"counts disagree", {{1, 3}, {2, 3}, {3, 4}}, false},
                        Case{"a count too high", {{1, 4}, {2, 4}, {3, 4}}, false}}) {
    Image img = Image::blank(8, 8, ColorModel::Rgb);
    imgcodec::JpegOptions o;
    for (auto [seq, count] : c.parts) o.markers.push_back(part(seq, count));
    auto pic = imgcodec::decode(*imgcodec::encode_jpeg(img, o));
    ASSERT_TRUE(pic) << c.name;
    EXPECT_EQ(pic->meta.icc, c.whole ? profile : Bytes{}) << c.name;
  }
}

TEST(Recoverable, GifWithoutItsTrailer) {
  imgcodec::IndexedGif gif;
  gif.width = gif.height = 4;
  gif.palette_rgb = {255, 0, 0, 0, 0, 255};
  for (std::uint8_t v : {0, 1}) gif.frames.push_back({0, 0, 4, 4, 10, 1, false, Bytes(16, v)});
  Bytes full = *imgcodec::encode_gif(gif);
  ASSERT_EQ(full.back(), ';');
  Bytes no_trailer(full.begin(), full.end() - 1);
  auto pic = imgcodec::decode(no_trailer);
  ASSERT_TRUE(pic) << pic.error();
  ASSERT_EQ(pic->frames.size(), 2u);
  EXPECT_EQ(pic->frames[1].image.pixels[2], 255);  // the second frame is blue
  // Missing more than the trailer cuts into the last frame: refused.
  EXPECT_FALSE(imgcodec::decode(Bytes(full.begin(), full.end() - 4)));
}

// Text chunks before the image data are metadata only: one that inflates beyond the PNG
// reader's chunk limits (a 70 KB comment of 70 MB) costs neither the picture nor that memory,
// and its colour, transparency and text are read as usual.
TEST(Recoverable, PngWithAHugeCompressedComment) {
  imgcodec::PngLayout layout{3, 1, 8, 3, {10, 20, 30, 40, 50, 60}, {77}};
  Bytes rows = imgcodec::png_filter(layout, Bytes{1, 0, 1}, imgcodec::PngFilter::None);
  Bytes plain = imgcodec::png_assemble(layout, imgcodec::zlib_compress(rows, 6), {});
  Bytes comment = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  Bytes z = imgcodec::zlib_compress(Bytes(70u << 20, 'x'), 6);
  comment.insert(comment.end(), z.begin(), z.end());
  Bytes chunks;
  imgcodec::append_png_chunk(chunks, "tEXt", Bytes{'A', 0, 'b'});
  imgcodec::append_png_chunk(chunks, "zTXt", comment);
  Bytes png = plain;
  png.insert(png.begin() + 33, chunks.begin(), chunks.end());  // after the signature and IHDR
  long rise = memory_rise_mib([&] { (void)imgcodec::decode(png); });
  auto pic = imgcodec::decode(png);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->frames[0].image.model, ColorModel::Rgba);
  EXPECT_EQ(pic->frames[0].image.pixels, (Bytes{40, 50, 60, 255, 10, 20, 30, 77, 40, 50, 60, 255}));
  ASSERT_EQ(pic->meta.png_chunks.size(), 2u);
  EXPECT_GE(rise, 0);
  EXPECT_LT(rise, 32) << "MiB";
  // Damage in the image data is still refused.
  Bytes cut(png.begin(), png.end() - 20);
  EXPECT_FALSE(imgcodec::decode(cut));
}

// A logical screen smaller than the first frame, 0x0 among them, is widened to take the frame
// whole, as browsers show it: decoded, reported so by the header reader, and kept so in a GIF
// made from it.
TEST(Recoverable, GifScreenSmallerThanItsFirstFrame) {
  imgcodec::IndexedGif gif;
  gif.width = 3;
  gif.height = 2;
  gif.palette_rgb = {255, 0, 0, 0, 0, 255};
  gif.frames.push_back({0, 0, 3, 2, 10, 1, false, Bytes{0, 1, 0, 1, 0, 1}});
  const Bytes whole = *imgcodec::encode_gif(gif);
  Scratch dir;
  for (std::uint8_t screen : {0, 1}) {
    Bytes data = whole;
    data[6] = data[8] = screen;  // the screen's width and height, low bytes
    auto pic = imgcodec::decode(data);
    ASSERT_TRUE(pic) << "screen " << int(screen) << ": " << pic.error();
    const Image& img = pic->frames[0].image;
    ASSERT_EQ(img.width, 3u);
    ASSERT_EQ(img.height, 2u);
    EXPECT_EQ(img.row(1)[3 * 2 + 2], 255) << "screen " << int(screen);  // the last pixel is blue

    std::string in = dir.path("in.gif"), out = dir.path("out.gif");
    ASSERT_TRUE(imgcodec::write_file(in, data));
    // The header reader skips the table and the extensions to the first frame and agrees.
    auto size = imgcodec::read_dimensions(in);
    ASSERT_TRUE(size) << "screen " << int(screen) << ": " << size.error();
    EXPECT_EQ(*size, imgcodec::Dimensions(3, 2)) << "screen " << int(screen);
    ASSERT_TRUE(imgcomp::compress_image_file(in, out, {}));
    EXPECT_NE(run("gifsicle --info '" + out + "'").find("logical screen 3x2"), std::string::npos)
        << "screen " << int(screen);
  }
}

// A progressive 8x8 JPEG whose every scan is valid and tiny: the DC and each AC coefficient of
// each component sent in 14 successive-approximation steps.
Bytes many_scan_jpeg(int components) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  j.insert(j.end(), 64, 1);
  j.insert(j.end(), {0xFF, 0xC2, 0, static_cast<std::uint8_t>(8 + 3 * components), 8, 0, 8, 0, 8,
                     static_cast<std::uint8_t>(components)});
  for (int c = 1; c <= components; ++c) j.insert(j.end(), {static_cast<std::uint8_t>(c), 0x11, 0});
  // One-symbol Huffman tables: DC difference 0, AC end of block, each coded as the bit 0.
  for (std::uint8_t table : {0x00, 0x10}) {
    j.insert(j.end(), {0xFF, 0xC4, 0, 20, table, 1});
    j.insert(j.end(), 15, 0);
    j.push_back(0);
  }
  auto scan = [&](std::vector<std::uint8_t> comps, int ss, int se, int ah, int al) {
    j.insert(j.end(), {0xFF, 0xDA, 0, static_cast<std::uint8_t>(6 + 2 * comps.size()),
                       static_cast<std::uint8_t>(comps.size())});
    for (std::uint8_t c : comps) j.insert(j.end(), {c, 0x00});
    j.insert(j.end(), {static_cast<std::uint8_t>(ss), static_cast<std::uint8_t>(se),
                       static_cast<std::uint8_t>(ah << 4 | al), 0x00});
  };
  std::vector<std::uint8_t> all;
  for (int c = 1; c <= components; ++c) all.push_back(static_cast<std::uint8_t>(c));
  scan(all, 0, 0, 0, 13);
  for (int al = 12; al >= 0; --al) scan(all, 0, 0, al + 1, al);
  for (std::uint8_t c : all)
    for (int k = 1; k < 64; ++k) {
      scan({c}, k, k, 0, 13);
      for (int al = 12; al >= 0; --al) scan({c}, k, k, al + 1, al);
    }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

TEST(JpegScans, AreLimited) {
  auto gray = imgcodec::decode(many_scan_jpeg(1));  // 896 scans
  ASSERT_TRUE(gray) << gray.error();
  EXPECT_EQ(gray->frames[0].image.width, 8u);
  auto colour = imgcodec::decode(many_scan_jpeg(3));  // 2660 scans
  ASSERT_FALSE(colour);
  EXPECT_NE(colour.error().find("scans"), std::string::npos) << colour.error();
}

// --- Memory ---

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (auto v : {be32(w), be32(h)}) ihdr.insert(ihdr.end(), v.begin(), v.end());
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  imgcodec::append_png_chunk(png, "IHDR", ihdr);
  imgcodec::append_png_chunk(png, "IDAT", Bytes{0x78, 0x9c, 0x03, 0x00});
  imgcodec::append_png_chunk(png, "IEND", {});
  return png;
}

// A screen and one frame of the given sizes; the frame's data is `data` (LZW, code size 2).
Bytes gif_bytes(std::uint16_t sw, std::uint16_t sh, std::uint16_t fw, std::uint16_t fh, Bytes data, bool trailer) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', std::uint8_t(sw), std::uint8_t(sw >> 8), std::uint8_t(sh),
             std::uint8_t(sh >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, std::uint8_t(fw), std::uint8_t(fw >> 8), std::uint8_t(fh), std::uint8_t(fh >> 8), 0, 2});
  g.push_back(static_cast<std::uint8_t>(data.size()));
  g.insert(g.end(), data.begin(), data.end());
  g.push_back(0);
  if (trailer) g.push_back(';');
  return g;
}

// Beyond the memory allowed per picture: refused before decoding, whatever the file's size.
TEST(MemoryBudget, BombsAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // 43 bytes: one whole 1x1 frame (clear code, index 0, end code) on a 16000x16000 screen.
  const Case cases[] = {{"gif", gif_bytes(16000, 16000, 1, 1, {0x44, 0x01}, true)},
                        {"png", png_header_only(16384, 16384)}};
  for (const Case& c : cases) {
    long rise = memory_rise_mib([&] { (void)imgcodec::decode(c.data); });
    EXPECT_GE(rise, 0) << c.name;
    EXPECT_LT(rise, 48) << c.name << " (MiB)";
    auto pic = imgcodec::decode(c.data);
    ASSERT_FALSE(pic) << c.name;
    EXPECT_NE(pic.error().find("memory"), std::string::npos) << c.name << ": " << pic.error();
  }
}

// Headers within the allowance whose files hold almost nothing: the memory used follows the
// data present.
TEST(MemoryBudget, DamagedHeadersCostOnlyTheirData) {
  Scratch dir;
  Bytes jpeg = small_jpeg(false);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0x27, jpeg[i + 6] = 0x10, jpeg[i + 7] = 0x27, jpeg[i + 8] = 0x10;  // 10000x10000
      break;
    }
  std::string tiff_path = dir.path("claim.tiff");
  {
    TIFF* t = TIFFOpen(tiff_path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 10000);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 10000);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10000);
    std::uint8_t few[10] = {};
    TIFFWriteRawStrip(t, 0, few, sizeof few);
    TIFFClose(t);
  }
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {{"png", png_header_only(10000, 10000)},
                        {"jpeg", jpeg},
                        {"tiff", *imgcodec::read_file(tiff_path)},
                        {"gif", gif_bytes(10000, 10000, 10000, 10000, {0x44, 0x01}, true)}};
  for (const Case& c : cases) {
    long rise = memory_rise_mib([&] { (void)imgcodec::decode(c.data); });
    EXPECT_GE(rise, 0) << c.name;
    EXPECT_LT(rise, 48) << c.name << " (MiB)";
    EXPECT_FALSE(imgcodec::decode(c.data)) << c.name;
  }
}

// An animated WebP of `frames` frames of 2x2 pixels on a large canvas: a few hundred bytes.
Bytes webp_small_frames_on_a_large_canvas(std::uint32_t canvas, std::uint32_t frames) {
  imgcodec::Frame dot{Image::blank(2, 2, ColorModel::Rgba), 0};
  dot.image.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  imgcodec::WebpOptions lossless;
  lossless.lossless = true;
  Bytes still = *imgcodec::encode_webp({dot}, false, lossless);
  Bytes vp8l(still.begin() + 12, still.end());  // the VP8L chunk after the RIFF header
  auto le = [](Bytes& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  le(body, 10, 4);
  body.push_back(0x12);  // animation, alpha
  le(body, 0, 3);
  le(body, canvas - 1, 3);
  le(body, canvas - 1, 3);
  body.insert(body.end(), {'A', 'N', 'I', 'M'});
  le(body, 6, 4);
  le(body, 0, 4);  // background
  le(body, 0, 2);  // loop forever
  for (std::uint32_t f = 0; f < frames; ++f) {
    body.insert(body.end(), {'A', 'N', 'M', 'F'});
    le(body, static_cast<std::uint32_t>(16 + vp8l.size()), 4);
    le(body, f, 3);  // x / 2
    le(body, f, 3);  // y / 2
    le(body, 1, 3);  // width - 1
    le(body, 1, 3);  // height - 1
    le(body, 100, 3);
    body.push_back(0);
    body.insert(body.end(), vp8l.begin(), vp8l.end());
  }
  Bytes riff = {'R', 'I', 'F', 'F'};
  le(riff, static_cast<std::uint32_t>(body.size()), 4);
  riff.insert(riff.end(), body.begin(), body.end());
  return riff;
}

// Only the frames a caller keeps count: the first frame of an animation whose frames would all
// together exceed the allowance is still read (for JPEG and PNG), while all of them are refused.
TEST(MemoryBudget, CountsOnlyTheFramesKept) {
  Scratch dir;
  Bytes webp = webp_small_frames_on_a_large_canvas(3000, 20);  // 20 canvases of 36 MB
  auto all = imgcodec::decode(webp);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().find("memory"), std::string::npos) << all.error();
  auto first = imgcodec::decode(webp, 1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->frames.size(), 1u);
  EXPECT_EQ(first->frames[0].image.width, 3000u);
  std::string src = dir.path("dots.webp");
  ASSERT_TRUE(imgcodec::write_file(src, webp));
  auto jpeg = imgcomp::convert_image_file(src, dir.path("dots.jpg"), commands::build_params(75, "jpg"),
                                          imgcomp::ImageFormatCode::Jpeg);
  EXPECT_TRUE(jpeg) << jpeg.error().display();
}

TEST(MemoryBudget, ANonImageIsNotReadWhole) {
  Scratch dir;
  std::string path = dir.path("big.jpg");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB of holes
  ::close(fd);
  long rise = memory_rise_mib(
      [&] { (void)imgcomp::compress_image_file(path, dir.path("out.jpg"), commands::build_params(75, "jpg")); });
  EXPECT_GE(rise, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer its own allocator's first mappings in the child count too.
  EXPECT_LT(rise, 48) << "MiB";
#endif
  auto r = imgcomp::compress_image_file(path, dir.path("out.jpg"), commands::build_params(75, "jpg"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, imgcomp::kUnsupportedInput) << r.error().display();
}

// A PNG signature and then 4 GiB of holes, or a small picture's header followed by image data
// declared far larger than its pixels could need: refused after a few bytes, not read whole.
TEST(MemoryBudget, APngIsReadOnlyAsFarAsItsSizeAllows) {
  Scratch dir;
  Bytes header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes small = header;
  const std::uint8_t ihdr[13] = {0, 0, 0, 8, 0, 0, 0, 8, 8, 0, 0, 0, 0};  // 8x8 grey
  imgcodec::append_png_chunk(small, "IHDR", ihdr);
  for (std::uint8_t b : {0x7F, 0xFF, 0xFF, 0x00}) small.push_back(b);
  small.insert(small.end(), {'I', 'D', 'A', 'T', 0x78, 0xDA});
  for (const Bytes& start : {header, small}) {
    std::string path = dir.path("big.png");
    ASSERT_TRUE(imgcodec::write_file(path, start));
    ASSERT_EQ(::truncate(path.c_str(), off_t{4} << 30), 0);  // the rest is holes
    long rise = memory_rise_mib(
        [&] { (void)imgcomp::compress_image_file(path, dir.path("out.png"), commands::build_params(100, "png")); });
    EXPECT_GE(rise, 0);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rise, 48) << "MiB, starting with " << start.size() << " bytes";
#endif
    auto r = imgcomp::compress_image_file(path, dir.path("out.png"), commands::build_params(100, "png"));
    EXPECT_FALSE(r) << "starting with " << start.size() << " bytes";
  }
}

// The measure itself sees an allocation that is touched.
TEST(MemoryBudget, MeasureSeesWhatIsUsed) {
  long rise = memory_rise_mib([] {
    std::vector<std::uint8_t> big(96u << 20, 1);
    ASSERT_EQ(big[12345], 1);
  });
  EXPECT_GE(rise, 90);
}

// --- Resize ---

Image gradient(std::uint32_t w, std::uint32_t h, ColorModel model) {
  Image img = Image::blank(w, h, model);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
  return img;
}

// Long thin pictures turned into wide ones: the pass order keeps the intermediate plane small.
TEST(Resize, ThinToWideStaysSmall) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  for (Case c : {Case{2, 100000, 100000, 2}, Case{1, 20000, 20000, 1}}) {
    Image src = gradient(c.w, c.h, ColorModel::Rgb);
    long rise = memory_rise_mib([&] { (void)imgcodec::resize(src, c.to_w, c.to_h); });
    auto out = imgcodec::resize(src, c.to_w, c.to_h);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->width, c.to_w);
    EXPECT_EQ(out->height, c.to_h);
    EXPECT_GE(rise, 0) << c.w << "x" << c.h;
    EXPECT_LT(rise, 48) << c.w << "x" << c.h << " (MiB)";
  }
}

// Either pass order gives the same picture: resizing the transposed picture and transposing
// back takes the other order.
TEST(Resize, PassOrderDoesNotChangeThePixels) {
  Image src = gradient(3, 40, ColorModel::Rgba);
  Image direct = imgcodec::resize_lanczos3(src, 40, 3);
  Image other = imgcodec::apply_orientation(imgcodec::resize_lanczos3(imgcodec::apply_orientation(src, 5), 3, 40), 5);
  ASSERT_EQ(direct.pixels.size(), other.pixels.size());
  for (std::size_t i = 0; i < direct.pixels.size(); ++i) EXPECT_NEAR(direct.pixels[i], other.pixels[i], 1) << i;
}

// A row of grey resized against values worked out by hand from the Lanczos window of radius 3
// (sinc(x) sinc(x/3), stretched by the scale when shrinking, weights summed over the pixels that
// exist): the edge rings a few levels over and under when enlarged, which a radius of 2 does not.
TEST(Resize, MatchesTheLanczos3Reference) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 255, 255, 255, 255}, {0, 0, 0, 8, 0, 0, 128, 255, 255, 247, 255, 255, 255}},
      {{10, 200, 30, 240, 0, 120, 255, 60, 90, 180, 20, 220}, {102, 114, 140, 111, 129}},
  };
  for (const Case& c : cases) {
    Image src = Image::blank(static_cast<std::uint32_t>(c.in.size()), 1, ColorModel::Gray);
    src.pixels = c.in;
    // Two rows alike, so that the vertical pass has something to weigh.
    Image two = Image::blank(src.width, 2, ColorModel::Gray);
    std::copy(c.in.begin(), c.in.end(), two.pixels.begin());
    std::copy(c.in.begin(), c.in.end(), two.pixels.begin() + static_cast<std::ptrdiff_t>(c.in.size()));
    auto out = imgcodec::resize(two, static_cast<std::uint32_t>(c.expected.size()), 3);
    ASSERT_TRUE(out) << out.error();
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < c.expected.size(); ++x)
        EXPECT_NEAR(out->row(y)[x], c.expected[x], 1) << c.in.size() << " to " << c.expected.size() << ", pixel " << x;
  }
}

// Colour is weighed by its alpha: a uniform half-transparent picture keeps its colour at any
// size, in colour and in grey.
TEST(Resize, UniformTranslucentColourStays) {
  for (ColorModel model : {ColorModel::Rgba, ColorModel::GrayAlpha}) {
    Image src = Image::blank(7, 5, model);
    int ch = src.channels();
    for (std::size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = i % ch == ch - 1u ? 128 : 100;
    for (auto [w, h] : {std::pair{3u, 2u}, std::pair{11u, 9u}}) {
      auto out = imgcodec::resize(src, w, h);
      ASSERT_TRUE(out) << out.error();
      for (std::size_t i = 0; i < out->pixels.size(); ++i)
        ASSERT_EQ(out->pixels[i], i % ch == ch - 1u ? 128 : 100) << w << "x" << h << ", sample " << i;
    }
  }
}

TEST(Resize, BeyondTheMemoryAllowedIsRefused) {
  auto r = imgcodec::resize(gradient(1, 1, ColorModel::Rgb), 16000, 16000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("MiB"), std::string::npos) << r.error();
}

// The command's own resize, which used to end the program with an allocation failure.
TEST(Resize, CommandResizesAThinPng) {
  Scratch data;
  std::string src = data.path("thin.png");
  ASSERT_TRUE(imgcodec::save_png(gradient(2, 100000, ColorModel::Rgb), src));
  auto r = commands::compress_image_sync(src, "png", 75, std::pair{100000u, 2u}, data.dir());
  ASSERT_TRUE(r) << r.error();
  // (ImageMagick's default policy refuses sides beyond 16K pixels.)
  auto pic = imgcodec::decode_file(r->file_path);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->frames[0].image.width, 100000u);
  EXPECT_EQ(pic->frames[0].image.height, 2u);
}

// Flattening is a blend rounded to the nearest value, for every sample and alpha, at 8 and 16
// bits, in colour and in grey.
TEST(Flatten, RoundsEveryBlendToTheNearestValue) {
  const std::uint8_t bg[3] = {255, 0, 131};
  const unsigned bg_grey = (255u * 299u + 0u * 587u + 131u * 114u) / 1000u;
  auto expect = [](unsigned v, unsigned back, unsigned a) {
    return static_cast<long>(std::lround((v * a + back * (255.0 - a)) / 255.0));
  };
  for (ColorModel model : {ColorModel::Rgba, ColorModel::GrayAlpha}) {
    for (int depth : {8, 16}) {
      // One pixel per (value, alpha); a 16-bit sample is the 8-bit one times 257, which the
      // reduction to 8 bits gives back exactly.
      Image src = Image::blank(256, 256, model, depth);
      const int ch = src.channels();
      for (unsigned a = 0; a < 256; ++a)
        for (unsigned v = 0; v < 256; ++v)
          for (int c = 0; c < ch; ++c) {
            unsigned sample = c == ch - 1 ? a : (v + 37 * c) % 256;
            std::size_t at = (std::size_t{a} * 256 + v) * ch + c;
            if (depth == 8) src.pixels[at] = static_cast<std::uint8_t>(sample);
            else reinterpret_cast<std::uint16_t*>(src.pixels.data())[at] = static_cast<std::uint16_t>(sample * 257);
          }
      Image out = imgcodec::flatten(src, bg[0], bg[1], bg[2]);
      ASSERT_EQ(out.model, model == ColorModel::Rgba ? ColorModel::Rgb : ColorModel::Gray);
      ASSERT_EQ(out.depth, 8);
      const int oc = out.channels();
      long wrong = 0;
      for (unsigned a = 0; a < 256; ++a)
        for (unsigned v = 0; v < 256; ++v)
          for (int c = 0; c < oc; ++c) {
            unsigned back = oc == 1 ? bg_grey : bg[c];
            wrong += out.pixels[(std::size_t{a} * 256 + v) * oc + c] != expect((v + 37 * c) % 256, back, a);
          }
      EXPECT_EQ(wrong, 0) << "channels " << ch << ", depth " << depth;
    }
  }
}

}  // namespace
