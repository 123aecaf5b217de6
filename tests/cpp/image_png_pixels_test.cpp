// PNG pixels through our own reader and writer: each PNG layout decodes to the values it stores,
// and palette files (with transparent entries, at every bit depth, large enough for the image
// data to be compressed in several pieces) decode to exactly the pixels they were given. A
// palette file compressed while its rows are still being filled in is the same file, whatever
// it was told about which rows were final.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/internal.h"

namespace {

using imgcodec::Bytes;
using imgcodec::ColorModel;
using imgcodec::PngLayout;

Bytes png_of(const PngLayout& layout, const Bytes& rows) {
  Bytes filtered = imgcodec::png_filter(layout, rows, imgcodec::PngFilter::None);
  return imgcodec::png_assemble(layout, imgcodec::zlib_compress(filtered, 6), {});
}

struct Layout {
  const char* name;
  PngLayout layout;
  Bytes rows;  // 3 pixels in one row, packed as the file stores them
  ColorModel model;
  Bytes pixels;  // what the decoder gives
};

TEST(PngDecoding, EachLayoutGivesItsOwnValues) {
  const Layout cases[] = {
      {"grey 8", {3, 1, 8, 0, {}, {}}, {0, 128, 255}, ColorModel::Gray, {0, 128, 255}},
      {"grey 2", {3, 1, 2, 0, {}, {}}, {0b00011011}, ColorModel::Gray, {0, 85, 170}},
      {"grey 8 with a transparent value", {3, 1, 8, 0, {}, {0, 128}}, {0, 128, 255}, ColorModel::GrayAlpha,
       {0, 255, 128, 0, 255, 255}},
      {"grey 4 with a transparent value", {3, 1, 4, 0, {}, {0, 15}}, {0x0F, 0x70}, ColorModel::GrayAlpha,
       {0, 255, 255, 0, 119, 255}},
      {"grey+alpha 8", {3, 1, 8, 4, {}, {}}, {10, 0, 20, 128, 30, 255}, ColorModel::GrayAlpha,
       {10, 0, 20, 128, 30, 255}},
      {"RGB 8", {3, 1, 8, 2, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, ColorModel::Rgb, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"RGB 8 with a transparent colour", {3, 1, 8, 2, {}, {0, 4, 0, 5, 0, 6}}, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       ColorModel::Rgba, {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255}},
      {"RGBA 8", {3, 1, 8, 6, {}, {}}, {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 255}, ColorModel::Rgba,
       {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 255}},
      {"palette", {3, 1, 8, 3, {10, 20, 30, 40, 50, 60}, {}}, {1, 0, 1}, ColorModel::Rgb,
       {40, 50, 60, 10, 20, 30, 40, 50, 60}},
      {"palette 1-bit with a translucent entry", {3, 1, 1, 3, {10, 20, 30, 40, 50, 60}, {77}}, {0b10100000},
       ColorModel::Rgba, {40, 50, 60, 255, 10, 20, 30, 77, 40, 50, 60, 255}},
  };
  for (const Layout& c : cases) {
    auto pic = imgcodec::decode(png_of(c.layout, c.rows));
    ASSERT_TRUE(pic) << c.name << ": " << pic.error();
    const imgcodec::Image& img = pic->frames[0].image;
    EXPECT_EQ(img.model, c.model) << c.name;
    EXPECT_EQ(img.depth, 8) << c.name;
    EXPECT_EQ(img.pixels, c.pixels) << c.name;
  }
}

TEST(PngDecoding, SixteenBitSamplesStayWhole) {
  // Grey+alpha and RGB at 16 bits keep their samples (native order) and their model.
  PngLayout ga{2, 1, 16, 4, {}, {}};
  auto pic = imgcodec::decode(png_of(ga, {0x12, 0x34, 0xFF, 0xFF, 0xAB, 0xCD, 0x00, 0x01}));
  ASSERT_TRUE(pic) << pic.error();
  const auto& img = pic->frames[0].image;
  ASSERT_EQ(img.model, ColorModel::GrayAlpha);
  ASSERT_EQ(img.depth, 16);
  const auto* s = reinterpret_cast<const std::uint16_t*>(img.pixels.data());
  EXPECT_EQ((std::vector<std::uint16_t>(s, s + 4)), (std::vector<std::uint16_t>{0x1234, 0xFFFF, 0xABCD, 0x0001}));
}

// A palette of `colours` entries (every third one translucent, one fully transparent) and
// indices with runs and noise, so that the image data is neither trivial nor incompressible.
imgcomp::Palette palette_image(std::uint32_t w, std::uint32_t h, int colours) {
  imgcomp::Palette p;
  for (int i = 0; i < colours; ++i) {
    std::uint8_t alpha = i == 1 ? 0 : i % 3 == 0 ? static_cast<std::uint8_t>(40 + i % 200) : 255;
    p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i),
                                 static_cast<std::uint8_t>(i * 13), alpha});
  }
  Bytes idx(std::size_t{w} * h);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    state = state * 1103515245u + 12345u;
    std::size_t x = i % w, y = i / w;
    idx[i] = static_cast<std::uint8_t>(((state >> 16) % 8 == 0 ? state >> 20 : (x / 16 + y / 9)) % colours);
  }
  p.indices.push_back(std::move(idx));
  return p;
}

TEST(PalettePng, DecodesToThePixelsGiven) {
  struct Case {
    std::uint32_t w, h;
    int colours;
  };
  // 1, 2, 4 and 8 bits; the large ones compress their image data in several pieces.
  const Case cases[] = {{33, 7, 2}, {1001, 999, 4}, {513, 300, 16}, {17, 5, 200}, {700, 701, 200}, {1500, 1200, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.colours) + " colours");
    imgcomp::Palette given = palette_image(c.w, c.h, c.colours);
    imgcomp::Palette copy = given;
    auto png = imgcomp::write_palette_png(std::move(copy), c.w, c.h, {});
    ASSERT_TRUE(png) << png.error();
    auto pic = imgcodec::decode(*png);
    ASSERT_TRUE(pic) << pic.error();
    const imgcodec::Image& img = pic->frames[0].image;
    ASSERT_EQ(img.model, ColorModel::Rgba);
    ASSERT_EQ(img.pixels.size(), std::size_t{c.w} * c.h * 4);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < given.indices[0].size(); ++i)
      wrong += std::memcmp(&img.pixels[4 * i], &given.rgba[4 * given.indices[0][i]], 4) != 0;
    EXPECT_EQ(wrong, 0u);
  }
}

// The quantiser's remapping as the stream sees it: rows filled top to bottom, with reports of
// the rows final that are right, late, or wrong (rows said final before they are written, and
// rows rewritten after they were said final).
TEST(PalettePng, StreamedWhileRemappingIsTheSameFile) {
  enum class Reports { Right, None, AllAtOnceFirst, RewrittenAfter };
  struct Case {
    std::uint32_t w, h;
    int colours;
    bool translucent;
    Reports reports;
  };
  const Case cases[] = {
      {700, 701, 200, false, Reports::Right},          // several pieces, read while the rows come
      {700, 701, 200, false, Reports::None},           // no reports: everything at the end
      {700, 701, 200, false, Reports::AllAtOnceFirst}, // read before a row is written
      {700, 701, 200, false, Reports::RewrittenAfter}, // rows changed after they were read
      {1500, 1200, 256, false, Reports::Right},
      {700, 701, 16, false, Reports::Right},           // 4 bits: the pieces read are not used
      {700, 701, 200, true, Reports::Right},           // translucent entries move to the front
      {40, 30, 200, false, Reports::Right},            // one piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.colours) +
                 " colours, reports " + std::to_string(static_cast<int>(c.reports)));
    imgcomp::Palette given = palette_image(c.w, c.h, c.colours);
    if (!c.translucent)
      for (std::size_t i = 3; i < given.rgba.size(); i += 4) given.rgba[i] = 255;
    imgcomp::Palette copy = given;
    auto expected = imgcomp::write_palette_png(std::move(copy), c.w, c.h, {});
    ASSERT_TRUE(expected) << expected.error();

    imgcomp::PalettePngStream stream({}, !c.translucent);
    imgcomp::Palette out;
    out.rgba = given.rgba;
    out.indices.emplace_back(given.indices[0].size(), 0);
    std::uint8_t* buf = out.indices[0].data();
    const std::uint8_t* want = given.indices[0].data();
    bool watched = stream.begin(buf, c.w, c.h);
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_EQ(watched, !c.translucent && c.w > 100);
    }
    if (watched && c.reports == Reports::AllAtOnceFirst) stream.rows_final(c.h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      std::size_t row = std::size_t{y} * c.w;
      if (c.reports == Reports::RewrittenAfter) {
        std::memset(buf + row, 7, c.w);  // a first guess, said final, then corrected below
        if (watched) stream.rows_final(y + 1);
        if (y % 100 == 99) std::this_thread::yield();
      } else {
        std::memcpy(buf + row, want + row, c.w);
        if (watched && c.reports == Reports::Right) stream.rows_final(y + 1);
      }
    }
    if (c.reports == Reports::RewrittenAfter) std::memcpy(buf, want, given.indices[0].size());
    auto png = stream.finish(std::move(out), c.w, c.h);
    ASSERT_TRUE(png) << png.error();
    EXPECT_TRUE(*png == *expected);
  }
}

}  // namespace
